/* A kernel library with the registration entry point but no ABI function. */
__attribute__((visibility("default"))) int arvex_register_kernels(const void* registrar) {
  (void)registrar;
  return 0;
}
