// Entry of every test program: the sandbox first, then the tests.
#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  sandbox::Enter();
  return RUN_ALL_TESTS();
}
