# arvex_add_kernel_library(NAME SOURCES ...)
# A kernel library for `arvex-core --dylib`: a module built with the SDK (Arvex::sdk: the two
# entry points and its own copy of the value code), its kernels registering themselves with
# ARVEX_REGISTER_KERNEL or ARVEX_KERNEL. Everything but the entry points stays hidden, so two
# libraries (or a library and the program) never bind each other's symbols.
function(arvex_add_kernel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Arvex::sdk)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
