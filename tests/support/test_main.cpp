// Test programs start the embedded interpreter as a host application would,
// then give up the interpreter lock so that any thread can take it.
#include <Python.h>
#include <gtest/gtest.h>

#include "standin/sanitizer_run.h"

int main(int argc, char** argv) {
  standin::PrepareForSanitizers();
  ::testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  PyThreadState* main_state = PyEval_SaveThread();
  const int result = RUN_ALL_TESTS();
  PyEval_RestoreThread(main_state);
  Py_FinalizeEx();
  standin::CheckLeaksBeforeExit();
  return result;
}
