// The loss share of a received stream over the span since the last reading.
#include <gtest/gtest.h>

#include "webrtc/loss_window.h"

namespace {

using nodrix::LossWindow;

TEST(LossWindow, EachReadingCoversTheSpanSinceTheLastOneThatCountedEnoughPackets) {
  LossWindow w;
  struct Step {
    uint64_t received;
    int64_t lost;
    double share;
    const char* what;
  } const steps[] = {
      {0, 0, 0.0, "nothing yet"},
      {1000, 0, 0.0, "a clean start"},
      {1950, 50, 0.05, "5 % of the next 1000"},
      {1970, 51, 0.05, "too few since: the last figure"},
      {2950, 45, 0.0, "duplicates bring the count down: no loss, not a negative one"},
      {3850, 145, 0.1, "10 % of the next 1000"},
      {4850, 145, 0.0, "the loss ended"},
  };
  // The counts are running totals and all steps share one window, so each share rests on what came
  // before: from {1000, 0} to {1950, 50} is 950 received and 50 lost, 50 / 1000 = 0.05.
  for (const auto& s : steps) EXPECT_NEAR(w.Update(s.received, s.lost), s.share, 0.002) << s.what;
}

TEST(LossWindow, TheFirstReadingCoversTheWholeStream) {
  LossWindow w;
  // With no earlier reading the totals themselves are the span: 100 / (900 + 100).
  EXPECT_NEAR(w.Update(900, 100), 0.1, 1e-9);
}

}  // namespace
