// Received pictures held to their sender's pace behind a delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "picture_pacer.h"

namespace {

using nodrix::PicturePacer;

// 30 pictures a second for 10 s, 20 ms in transit, except that every 45th picture (a lost packet)
// and the ones held behind it arrive together `repair_ms` after the held one was due: the jitter
// buffer gives nothing on until the repair came. The longest gap between two pictures' due times
// once the delay has settled, and the largest delay a picture got beyond its quickest arrival.
struct Outcome {
  int64_t longest_gap_ms = 0, most_delay_ms = 0;
};
Outcome Play(int64_t want_ms, int64_t repair_ms) {
  PicturePacer pacer;
  Outcome o;
  int64_t last_due = 0, release = 0;
  for (int i = 0; i < 300; ++i) {
    const int64_t media = 100000 + i * 33;
    int64_t arrival = media + 20;
    if (i % 45 == 0 && i > 0) release = arrival + repair_ms;
    arrival = std::max(arrival, release);
    const int64_t due = pacer.Due(media, arrival, want_ms);
    EXPECT_GE(due, arrival) << "picture " << i << " is due before it came";
    if (i >= 90) {
      o.longest_gap_ms = std::max(o.longest_gap_ms, due - last_due);
      o.most_delay_ms = std::max(o.most_delay_ms, due - (media + 20));
    }
    last_due = due;
  }
  return o;
}

TEST(PicturePacer, ADelayThatCoversTheRepairKeepsThePaceAndNoneLeavesTheFreeze) {
  struct Case {
    int64_t want_ms, repair_ms;
    int64_t longest_gap_at_most, longest_gap_at_least;
    const char* what;
  } const cases[] = {
      {0, 0, 40, 0, "clean: pictures go as they come"},
      {0, 450, 999, 440, "no delay: each repair freezes the picture"},
      {900, 450, 40, 0, "a delay over the repair time: the sender's pace throughout"},
      {300, 450, 999, 140, "a delay short of the repair time: the rest of it shows"},
  };
  for (const auto& c : cases) {
    const Outcome o = Play(c.want_ms, c.repair_ms);
    EXPECT_LE(o.longest_gap_ms, c.longest_gap_at_most) << c.what;
    EXPECT_GE(o.longest_gap_ms, c.longest_gap_at_least) << c.what;
    EXPECT_LE(o.most_delay_ms, std::max(c.want_ms, c.repair_ms)) << c.what;
  }
}

TEST(PicturePacer, WithoutADelayEveryPictureIsDueWhenItComes) {
  PicturePacer pacer;
  for (int i = 0; i < 100; ++i) {
    const int64_t arrival = 5000 + i * 33 + (i % 7) * 9;  // jitter
    EXPECT_EQ(pacer.Due(1000 + i * 33, arrival, 0), arrival);
  }
  EXPECT_EQ(pacer.Due(0, 123456, 500), 123456) << "a picture without a sender time is not held";
}

TEST(PicturePacer, TheDelayChangesByAStepAPictureNeverByAJump) {
  PicturePacer pacer;
  std::vector<int64_t> due;
  for (int i = 0; i < 200; ++i) {
    const int64_t want = i < 100 ? 600 : 0;  // set in, then over
    due.push_back(pacer.Due(1000 + i * 33, 1020 + i * 33, want));
  }
  for (size_t i = 1; i < due.size(); ++i) {
    EXPECT_LE(due[i] - due[i - 1], 33 + PicturePacer::kStepUpMs) << "picture " << i;
    EXPECT_GE(due[i] - due[i - 1], 33 - PicturePacer::kStepDownMs) << "picture " << i;
  }
  EXPECT_EQ(pacer.delay_ms(), 0);
  EXPECT_EQ(due.back(), 1020 + 199 * 33) << "back to no delay";
}

// A delay that covered repairs (some 300 ms at a 400 ms round trip) is gone well within a second of
// pictures once it is no longer wanted: a picture a second late is a fault in a picture one steers by.
TEST(PicturePacer, ADelayNoLongerWantedIsGoneWithinASecond) {
  PicturePacer pacer;
  int i = 0;
  for (; i < 90; ++i) pacer.Due(1000 + i * 33, 1020 + i * 33, 300);
  ASSERT_EQ(pacer.delay_ms(), 300);
  const int over = i;
  for (; pacer.delay_ms() > 0 && i < over + 60; ++i) pacer.Due(1000 + i * 33, 1020 + i * 33, 0);
  EXPECT_LE((i - over) * 33, 400) << "pictures until the delay was given up";
}

}  // namespace
