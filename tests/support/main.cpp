// The test programs' main: Google Test's own, with the watchdog of
// support/watchdog.h set up before the first test.

#include <gtest/gtest.h>

#include <cstring>

#include "support/watchdog.h"

int main(int argc, char** argv) {
  // A death test's child is watched by its parent; a thread of its own would
  // also be one more at the forks some of those children make.
  bool deathTestChild = false;
  for (int i = 1; i < argc; ++i)
    deathTestChild = deathTestChild || std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (!deathTestChild) vemtar::test::watchTestProgram();
  return RUN_ALL_TESTS();
}
