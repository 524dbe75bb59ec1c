// Test programs start the embedded interpreter as a host application would,
// as the build's Python whatever `python3` comes first on PATH, then give up
// the interpreter lock so that any thread can take it.
#include <gtest/gtest.h>

#include "standin/python_host.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const standin::PythonInterpreter interpreter;
  return RUN_ALL_TESTS();
}
