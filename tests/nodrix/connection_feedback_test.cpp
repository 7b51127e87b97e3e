// The extension ids this side offers for transport-wide sequence numbers and for send times: the ones
// the session's descriptions already give them, else ones that no other extension has.
#include <gtest/gtest.h>

#include "webrtc/connection_feedback.h"
#include "webrtc/sdp_text.h"

namespace {

// Builds a description with a single video section that carries the given extension ids. An id of
// 0 means the section does not name that extension, so both tests can leave one out by passing 0.
nodrix::SdpView ViewOf(int ntp64_id, int transport_cc_id, int abs_send_time_id = 0) {
  nodrix::SdpView view;
  nodrix::SdpMedia m;
  m.kind = "video";
  m.mid = "0";
  m.ntp64_id = ntp64_id;
  m.transport_cc_id = transport_cc_id;
  m.abs_send_time_id = abs_send_time_id;
  view.media.push_back(m);
  return view;
}

TEST(ConnectionFeedback, OfferedIdKeepsTheSessionsAndAvoidsTheCaptureTimeExtension) {
  struct Case {
    const char* what;
    bool remote, local;
    int ntp64_id, transport_cc_id, expected;
    // Declared after expected so that most rows can omit it: in a row with seven values the last
    // is the send times' id and the one before it is the expected result.
    int abs_send_time_id = 0;
  };
  const Case cases[] = {
      {"no description yet", false, false, 0, 0, 3},
      {"the far end's offer numbered packets at 4", true, false, 0, 4, 4},
      {"our own earlier offer gave it 7", false, true, 1, 7, 7},
      {"the far end's capture times took 3", true, false, 3, 0, 4},
      {"our answer took the far end's capture times at 3", false, true, 3, 0, 4},
      {"the far end's send times took 3", true, false, 0, 0, 4, 3},
      {"its capture times 3 and send times 4", true, false, 3, 0, 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nodrix::SdpView view = ViewOf(c.ntp64_id, c.transport_cc_id, c.abs_send_time_id);
    // A null pointer stands for a description that does not exist yet. No row sets both sides, so
    // which one wins is not tested here.
    EXPECT_EQ(nodrix::OfferedTransportCcId(c.remote ? &view : nullptr, c.local ? &view : nullptr),
              c.expected);
  }
}

TEST(ConnectionFeedback, SendTimesKeepTheSessionsIdAndAvoidEveryOtherExtension) {
  struct Case {
    const char* what;
    int ntp64_id, transport_cc_id, abs_send_time_id, ours_transport_cc, expected;
  };
  // With capture times at 2 and this side's sequence numbers at 3, the next free id is 4; with
  // those at 1 and 2, it is 3.
  const Case cases[] = {
      {"no description yet: 2 beside capture times at 1 and sequence numbers at 3", 0, 0, 0, 3, 2},
      {"the far end's offer had send times at 5", 1, 3, 5, 3, 5},
      {"its capture times took 2", 2, 0, 0, 3, 4},
      {"its sequence numbers took 2", 1, 2, 0, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nodrix::SdpView view = ViewOf(c.ntp64_id, c.transport_cc_id, c.abs_send_time_id);
    // The view is passed even in the first row, where its zero ids leave nothing taken but
    // ours_transport_cc.
    EXPECT_EQ(nodrix::OfferedAbsSendTimeId(&view, nullptr, c.ours_transport_cc), c.expected);
  }
}

}  // namespace
