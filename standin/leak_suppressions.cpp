// LeakSanitizer (sanitizer builds), for every program that embeds the
// interpreter (test programs, standin-render, the fuzzer): the interpreter
// does not free everything at Py_FinalizeEx (it and the extension modules it
// imported, such as ctypes, numpy or PIL, keep allocations to the end); those
// blocks are theirs. The library's Python references are checked directly
// instead, by reference counts and allocated blocks. Only the sanitizer
// runtime calls these.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:/lib-dynload/\nleak:/dist-packages/\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
