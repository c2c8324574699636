/*
 * Runs every zip test through Google Test, with the shared test log set up first.
 */
#include <gtest/gtest.h>

#include "support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ziptest::setup_test_log();
    return RUN_ALL_TESTS();
}
