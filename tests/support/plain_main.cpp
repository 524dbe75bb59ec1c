// Test programs without an interpreter; the leak check as in test_main.cpp.
#include <gtest/gtest.h>

#include "standin/sanitizer_run.h"

int main(int argc, char** argv) {
  standin::PrepareForSanitizers();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  standin::CheckLeaksBeforeExit();
  return result;
}
