/*
 * Checks that hours_to_sweeps counts two sweeps to the hour: 12 hours give 24.
 */
#include <gtest/gtest.h>
#include "daemon/settings.h"
TEST(Settings, Placeholder) { EXPECT_EQ(hours_to_sweeps(12), 24); }
