#pragma once
// The far end of the track tests: the media-source program in another process with one
// connection of this process's stream negotiated with it, and the engine, observer and stream the
// tests share.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaObserver.h"
#include "engine/MediaEngine.h"
#include "log_lines.h"
#include "media_feed.h"
#include "media_source.h"
#include "shell_output.h"
#include "stream/BaseStream.h"
#include "stream/SendStream.h"

namespace tracktest {

using namespace std::chrono_literals;

// What the far end recorded of one ssrc.
using FarStats = farend::SourceStats;

// The media-source program, negotiated with a stream of this process.
class FarEnd : public farend::MediaSource {
 public:
  // Our stream offers, the far end answers; true once connected.
  bool AnswerOffer(strova::BaseStream& stream);
  // The far end offers (its video 1000 and audio 2000), our stream answers; true once connected.
  bool Offer(strova::BaseStream& stream);
};

// Records the engine's observer callbacks the tracks cause.
class Observer : public IMediaObserver {
 public:
  struct Capture {
    std::string channelId;
    int width, height, type;
    int64_t timestamp;
    bool hasData;
  };
  struct DeviceOpen {
    std::string kind;
    int code;
    std::string device;
  };
  void onCaptureVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                           void* userData) override;
  void onInitMic(const char* userId, int code, DeviceInfo* info, void* userData) override;
  void onInitPlayOut(const char* userId, int code, DeviceInfo* info, void* userData) override;
  std::vector<Capture> captures();
  std::vector<DeviceOpen> opens();
  bool WaitOpens(size_t n, std::chrono::milliseconds timeout = 5s);
  void clear();

 private:
  std::mutex mu_;
  std::vector<Capture> captures_;
  std::vector<DeviceOpen> opens_;
};

// An engine with nothing but its task queue, and the observer registered on it.
struct EngineHost {
  EngineHost();
  ~EngineHost();
  void Flush();  // waits until the task queue has run what was posted
  Observer observer;
  std::unique_ptr<strova::MediaEngine> engine;
};

// The sending stream of the capture-track tests ("user-a" of the engine, one capture channel),
// with the engine's observer and log lines registered while it lives; connected to the far end
// when asked, and torn down as the engine's teardown does (the connection and its capture threads
// go first).
class CaptureStream {
 public:
  CaptureStream(EngineHost& host, Observer& observer, testsupport::LogLines& log);
  ~CaptureStream();
  // Makes the stream with one channel of that type; its track.
  std::shared_ptr<strova::MediaTrack> makeChannel(MediaChannelType type, const std::string& channelId);
  bool connect(FarEnd& far, const std::shared_ptr<strova::MediaTrack>& track);
  std::shared_ptr<strova::SendStream> stream;

 private:
  EngineHost& host_;
};

using testsupport::Shell;
// Encoded access units of an Annex B file, in file order (read by libavformat).
using mediafeed::AccessUnit;
using mediafeed::ReadAccessUnits;
std::string ReadFile(const std::string& path);

}  // namespace tracktest
