// LeakSanitizer's built-in suppressions for the streaming test programs. The
// interpreter does not free everything at Py_FinalizeEx (modules such as
// ctypes and io keep allocations to the end); those blocks are the
// interpreter's own. The library's Python references are checked directly by
// the reference-count and allocated-block tests instead.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libpython3\n";
}
