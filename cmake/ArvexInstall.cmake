# The installed package (`cmake --install`): the programs, the Python bridge module, the public
# headers, the kernel SDK archive with its CMake package (find_package(Arvex 1.2 CONFIG) gives
# Arvex::sdk and arvex_add_kernel_library) and a pkg-config file, under GNUInstallDirs paths.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ARVEX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Arvex)

install(TARGETS arvex-core arvex-udp-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS arvex_python_bridge LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/arvex)
install(DIRECTORY include/arvex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set_target_properties(arvex_kernel_sdk PROPERTIES EXPORT_NAME sdk OUTPUT_NAME arvex_sdk)
target_include_directories(arvex_kernel_sdk INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS arvex_kernel_sdk EXPORT ArvexTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT ArvexTargets NAMESPACE Arvex:: DESTINATION ${ARVEX_CMAKE_INSTALL_DIR})

configure_package_config_file(cmake/ArvexConfig.cmake.in ${PROJECT_BINARY_DIR}/ArvexConfig.cmake
  INSTALL_DESTINATION ${ARVEX_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ArvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ArvexConfig.cmake ${PROJECT_BINARY_DIR}/ArvexConfigVersion.cmake
  cmake/ArvexKernelLibrary.cmake DESTINATION ${ARVEX_CMAKE_INSTALL_DIR})

configure_file(cmake/arvex.pc.in ${PROJECT_BINARY_DIR}/arvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/arvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
