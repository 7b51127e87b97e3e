// The description and candidate texts: what is accepted, what is refused.
#include <gtest/gtest.h>

#include "session_description.h"

namespace nodrix {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

Description Sample() {
  Description d;
  d.type = "offer";
  d.token = kToken;
  d.tracks.push_back({"cam 0%;=", 4000000000u, 1, "webrtc_group"});
  d.tracks.push_back({"track_audio0", 7, 0, "webrtc_group"});
  rtc::CodecInfo c;
  c.kind = 1;
  c.codec = 0;
  c.payload_type = 119;
  c.param = 1;
  c.clock_rate = 90000;
  c.params = {{"packetization-mode", "1"}, {"profile-level-id", "42001f"}};
  d.codecs.push_back(c);
  d.channels.push_back({"dcUnreliable", {0, 0, 3, -1}});
  d.candidates.push_back({1, "127.0.0.1", 40000, 40001, kToken});
  return d;
}

TEST(SessionDescription, RoundTripKeepsEveryField) {
  Description in = Sample();
  Description out;
  std::string error;
  ASSERT_TRUE(ParseDescription(FormatDescription(in), &out, &error)) << error;
  EXPECT_EQ(out.type, "offer");
  EXPECT_EQ(out.token, kToken);
  ASSERT_EQ(out.tracks.size(), 2u);
  EXPECT_EQ(out.tracks[0].track_id, "cam 0%;=");
  EXPECT_EQ(out.tracks[0].ssrc, 4000000000u);
  EXPECT_EQ(out.tracks[0].kind, 1);
  EXPECT_EQ(out.tracks[1].kind, 0);
  ASSERT_EQ(out.codecs.size(), 1u);
  EXPECT_EQ(out.codecs[0].payload_type, 119);
  EXPECT_EQ(out.codecs[0].params.at("profile-level-id"), "42001f");
  ASSERT_EQ(out.channels.size(), 1u);
  EXPECT_EQ(out.channels[0].init.max_retrans_times, 3);
  ASSERT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.candidates[0].tcp_port, 40001);
  // Windows line ends are accepted too.
  std::string crlf;
  for (char ch : FormatDescription(in)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_TRUE(ParseDescription(crlf, nullptr, &error)) << error;
}

TEST(SessionDescription, RefusesWhatDoesNotParse) {
  const std::string good = FormatDescription(Sample());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string bad[] = {
      "",
      "garbage",
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n",
      good.substr(0, good.size() - 4),                     // no end
      good + "track audio 1 x y\n",                        // text after end
      replace("type offer", "type pranswer"),
      replace("token " + kToken, "token 0123"),
      replace("token " + kToken, "token " + kToken + " extra"),
      replace("track video 4000000000", "track video 4294967296"),
      replace("track video", "track data"),
      replace("127.0.0.1", "127.0.0.256"),
      replace("127.0.0.1", "::1"),
      replace("40000 40001", "0 40001"),
      replace("40000 40001", "40000 65536"),
      replace("host", "relay"),
      replace("candidate 1 host 127.0.0.1 40000 40001 " + kToken,
              "candidate 1 host 127.0.0.1 40000 40001 ffffffffffffffffffffffffffffffff"),
      replace("codec 1 0 119", "codec 2 0 119"),
      replace("codec 1 0 119", "codec 1 0 256"),
      replace("dcUnreliable 0 0 3", "dcUnreliable 0 2 3"),
      replace("dcUnreliable 0 0 3 -1", "dcUnreliable 0 0 3 -"),
      replace("webrtc_group", "web%zzgroup"),
      replace("webrtc_group", "web%4"),
      replace("type offer\n", "type offer\ntype answer\n"),
      replace("type offer\n", "type offer\n\n"),
      replace("type offer", "type offer\x01"),
      std::string("nodrix-sdp 1\ntype offer\ntoken ") + kToken + "\n" +
          std::string(70 * 1024, 'x') + "\nend\n",
  };
  for (const auto& text : bad) {
    std::string error;
    EXPECT_FALSE(ParseDescription(text, nullptr, &error)) << text.substr(0, 200);
    EXPECT_FALSE(error.empty());
  }
}

TEST(SessionDescription, CandidateTextRoundTripsAndRefusesJunk) {
  Candidate c{3, "192.168.1.20", 5000, 5001, kToken};
  Candidate out;
  std::string error;
  ASSERT_TRUE(ParseCandidate(FormatCandidate(c), &out, &error)) << error;
  EXPECT_TRUE(out.SameAddress(c));
  EXPECT_EQ(out.token, kToken);
  for (const std::string& text : std::vector<std::string>{"", "candidate", "candidate:1 1 udp 2122 127.0.0.1 5000 typ host",
                                 "candidate 1 host 127.0.0.1 5000 5001",
                                 "candidate 1 host 1.2.3 5000 5001 " + kToken,
                                 "candidate -1 host 127.0.0.1 5000 5001 " + kToken,
                                 "candidate 1 host 127.0.0.1 5000 5001 " + kToken + " x"}) {
    EXPECT_FALSE(ParseCandidate(text, nullptr, &error)) << text;
  }
}

}  // namespace
}  // namespace nodrix
