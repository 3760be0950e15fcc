// A shared library that loads fine but is no plug-in: it exports neither entry point.
extern "C" __attribute__((visibility("default"))) int velkaronSomethingElse() {
  return 42;
}
