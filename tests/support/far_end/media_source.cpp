#include "media_source.h"

#include <unistd.h>

#include <vector>

#include "wait_until.h"

using namespace std::chrono_literals;
using nodrixtest::Hex;
using nodrixtest::Unhex;

namespace farend {

namespace {

// Twenty ports per test process: the program's first ten, the test's connection the next ten.
uint16_t PortBlock() { return static_cast<uint16_t>(47000 + (getpid() % 400) * 20); }

}  // namespace

MediaSource::MediaSource() : base_(PortBlock()) {
  process_ = std::make_unique<nodrixtest::PeerProcess>(
      MEDIA_SOURCE, std::vector<std::string>{std::to_string(base_), std::to_string(base_ + 9)});
  ready_ = !process_->WaitFor("ready", 10s).empty();
}

MediaSource::~MediaSource() {
  process_->Send("quit");
  process_->Wait();
}

rtc::Configuration MediaSource::Config() const {
  rtc::Configuration c = MediaConfig();
  c.name = "media-test";
  c.min_port = static_cast<uint16_t>(base_ + 10);
  c.max_port = static_cast<uint16_t>(base_ + 19);
  return c;
}

std::string MediaSource::Command(const std::string& line, const std::string& reply,
                                 std::chrono::milliseconds timeout) {
  process_->Send(line);
  return process_->WaitFor(reply, timeout);
}

bool MediaSource::AnswerOffer(rtc::PeerConnectionInterface& pc) {
  rtc::SessionDescription offer;
  if (pc.CreateOffer(offer) != 0) return false;
  const std::string answer = Command("answer " + Hex(offer.sdp), "sdp answer ");
  return !answer.empty() && pc.SetRemoteDescription({"answer", Unhex(answer.substr(11))}) == 0;
}

bool MediaSource::Offer(rtc::PeerConnectionInterface& pc) {
  const std::string offer = Command("offer", "sdp offer ");
  if (offer.empty() || pc.SetRemoteDescription({"offer", Unhex(offer.substr(10))}) != 0) return false;
  rtc::SessionDescription answer;
  if (pc.CreateSdp(answer) != 0) return false;
  process_->Send("remote answer " + Hex(answer.sdp));
  return true;
}

SourceStats MediaSource::Stats(uint32_t ssrc) {
  const std::string line = Command("stats " + std::to_string(ssrc), "stats " + std::to_string(ssrc) + " ");
  return ParseStats(line).value_or(SourceStats{});
}

SourceStats MediaSource::WaitReceived(uint32_t ssrc, int n, std::chrono::milliseconds timeout) {
  SourceStats s;
  testsupport::WaitUntil(
      [&] {
        s = Stats(ssrc);
        return s.received >= n;
      },
      timeout, 100ms);
  return s;
}

}  // namespace farend
