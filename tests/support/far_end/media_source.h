#pragma once
// The media-source program (media_source_main.cpp) in a process of its own, as the tests drive it:
// one connection with a video track (kVideoSsrc) and an audio track (kAudioSsrc) on ports of this
// test process's block, negotiated with a connection of the test and told what to send or report.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "media_config.h"
#include "peer_process.h"
#include "source_stats.h"

namespace farend {

class MediaSource {
 public:
  MediaSource();   // starts the program; ready() once it has made its connection
  ~MediaSource();  // asks it to quit and waits for it
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  bool ready() const { return ready_; }
  // MediaConfig() on the test's half of the block, for the test's own connection.
  rtc::Configuration Config() const;
  // The test's connection offers, the program answers; true once the answer is set on pc.
  bool AnswerOffer(rtc::PeerConnectionInterface& pc);
  // The program offers, the test's connection answers; true once the program has the answer.
  bool Offer(rtc::PeerConnectionInterface& pc);
  // Sends a command line; the first reply line that starts with reply (empty when none came).
  std::string Command(const std::string& line, const std::string& reply,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the program recorded of ssrc (all zero when it did not answer).
  SourceStats Stats(uint32_t ssrc);
  // Asks until the program has received at least n frames of ssrc or timeout passes; the last answer.
  SourceStats WaitReceived(uint32_t ssrc, int n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  nodrixtest::PeerProcess& process() { return *process_; }

 private:
  std::unique_ptr<nodrixtest::PeerProcess> process_;
  uint16_t base_;
  bool ready_ = false;
};

}  // namespace farend
