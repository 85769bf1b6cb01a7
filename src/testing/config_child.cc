// config_test_child TASK PATH INDEX NAME READY-FILE: runs one ChildTask of
// the configuration tests (the number of the task) and exits with its
// status. The tests start it where they cannot fork: on Windows.

#include <cstdlib>

#include "testing/config_fixture.h"

int main(int argc, char** argv) {
  if (argc != 6) return 100;
  return config_test::RunChildTask(
      static_cast<config_test::ChildTask>(std::atoi(argv[1])), argv[2], argv[3],
      argv[4], argv[5]);
}
