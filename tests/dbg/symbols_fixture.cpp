// A module for the symbol tests, loaded with dlopen: one exported function
// and one static one. The build also leaves a stripped copy (no .symtab).
extern "C" __attribute__((visibility("default"), noinline)) int SymFixtureExported(int n) {
  asm volatile("");
  return n * 3 + 1;
}

namespace {
__attribute__((noinline)) int FixtureHidden(int n) {
  asm volatile("");
  return n * 5 + 2;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void* SymFixtureHiddenAddress() {
  return reinterpret_cast<void*>(&FixtureHidden);
}
