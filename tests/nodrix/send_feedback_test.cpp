// What the far end's RTCP tells the send-side estimate: the loss of the report blocks about our video
// (other blocks only when none is about it) and the bitrate of its REMB, read from real compounds.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bwe/remb_packet.h"
#include "rtc/rtc_types.h"
#include "webrtc/send_feedback.h"

namespace {

constexpr uint32_t kVideo = 1000, kAudio = 2000;

struct Block {
  uint32_t ssrc;
  uint8_t fraction;  // of 256
};

// A receiver report with these blocks, and a REMB when remb_bps is not 0.
GstBuffer* Compound(const std::vector<Block>& blocks, uint64_t remb_bps) {
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
  gst_rtcp_packet_rr_set_ssrc(&packet, 77);
  for (const Block& b : blocks) gst_rtcp_packet_add_rb(&packet, b.ssrc, b.fraction, 0, 0, 0, 0, 0);
  if (remb_bps) {
    const std::vector<uint8_t> fci = nodrix::WriteRembFci(remb_bps, {kVideo});
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet);
    gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
    gst_rtcp_packet_fb_set_sender_ssrc(&packet, 77);
    gst_rtcp_packet_fb_set_fci_length(&packet, static_cast<guint16>(fci.size() / 4));
    std::memcpy(gst_rtcp_packet_fb_get_fci(&packet), fci.data(), fci.size());
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return buffer;
}

TEST(SendFeedback, ReportBlocksAboutOurVideoAndRembSetTheEstimate) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    uint64_t remb_bps;
    uint64_t expected;
  };
  // Configured 1 Mbit/s; one compound: a quarter of our video lost brings the bound to 875 kbit/s.
  const Case cases[] = {
      {"video block lost a quarter, audio none", {{kAudio, 0}, {kVideo, 64}}, 0, 875000},
      {"audio lost a quarter, video none: the video block counts", {{kAudio, 64}, {kVideo, 0}}, 0, 1000000},
      {"no block about our video: the others count", {{kAudio, 64}}, 0, 875000},
      {"REMB under the bound", {{kVideo, 0}}, 400000, 400000},
      {"REMB and loss: the lower", {{kVideo, 128}}, 900000, 750000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nodrix::SendFeedback feedback;
    feedback.SetVideoSsrcs({kVideo});
    feedback.SetType(rtc::kEstimateStandard);
    uint64_t bps = 0;
    ASSERT_TRUE(feedback.Poll(100000, 1000000, 0, &bps));
    GstBuffer* compound = Compound(c.blocks, c.remb_bps);
    feedback.OnRtcp(compound);
    gst_buffer_unref(compound);
    feedback.Poll(100000, 1000000, 5000, &bps);
    EXPECT_NEAR(static_cast<double>(bps), static_cast<double>(c.expected), 2000);
  }
}

}  // namespace
