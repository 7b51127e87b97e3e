#pragma once
// Opus packets stored in a Matroska file (48 kHz, stereo), so that ffprobe can read what a user
// published to the simulator.
#include <cstdint>
#include <string>

struct AVFormatContext;

namespace gateway {

class OpusStore {
 public:
  OpusStore() = default;
  ~OpusStore();
  OpusStore(const OpusStore&) = delete;
  OpusStore& operator=(const OpusStore&) = delete;

  bool Open(const std::string& path);
  // pts in milliseconds from the first packet.
  bool Write(const uint8_t* data, int size, int64_t pts_ms);
  void Close();

 private:
  AVFormatContext* fmt_ = nullptr;
  bool header_ = false;
};

}  // namespace gateway
