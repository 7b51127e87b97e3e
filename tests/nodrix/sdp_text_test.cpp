// The checks of what the far end sends as text: descriptions and candidates.
#include <gtest/gtest.h>

#include "webrtc/sdp_text.h"

TEST(SdpText, Placeholder) { EXPECT_FALSE(nodrix::ParseSdp("", nullptr, nullptr)); }
