#include <gtest/gtest.h>

#include "kelo_remote.h"

TEST(Smoke, VersionTextBeforeInit) { EXPECT_STREQ(KELO_getVersion(), "v2.4.0_r155"); }
