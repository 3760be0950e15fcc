#include <gtest/gtest.h>

// The one main of every test executable (they all link VelkaronTestSupport).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
