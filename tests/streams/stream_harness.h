#pragma once
// Streams of a real engine driven by the tests: a thin sending stream whose reconnection offers
// again through a function the test gives it, an observer that records what the engine and the
// stream report, log capture, and far ends in peer processes reached through the pipe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaObserver.h"
#include "engine/MediaEngine.h"
#include "peer_process.h"
#include "stream/SendStream.h"

namespace streamtest {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s);

// The nodrix test peer program, the far end of the media and connection tests.
inline std::string peerProgram() { return NODRIX_TEST_PEER; }

// A port range of this test process (slot 0..9, ten ports each), apart from other processes.
uint16_t rangeBase(int slot);

// Records the observer calls that streams make.
class Recorder : public IMediaObserver {
 public:
  struct Event {
    int level;
    int code;
    std::string attr;
  };
  void onPeerConnectionState(const char* userId, PeerState state, void* userData) override;
  void onEvent(const char* userId, int level, int event, int64_t ts, const char* attr,
               void* userData) override;
  void onRequestKeyFrame(const char* id) override;
  void onUsedVideoCodec(const char* userId, CodecType codec, int codecBits, void* userData) override;
  void onCaptureVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                           void* userData) override;
  void onBitrateEstimateChanged(void* userData, int bitrate) override;
  std::vector<int> bitrates();

  std::vector<int> states();
  std::vector<Event> events(int code);
  std::vector<std::string> keyFrameRequests();
  std::vector<std::pair<int, int>> usedCodecs();
  int capturedFrames(const std::string& channelId);
  std::string capturedUser();
  // The user data the last captured frame came with (the fixture registers the recorder itself).
  void* capturedUserData();
  bool capturedFrameValid() const { return !m_badCapture.load(); }
  void clear();

 private:
  std::mutex m_mutex;
  std::vector<int> m_states;
  std::vector<Event> m_events;
  std::vector<std::string> m_keyFrames;
  std::vector<std::pair<int, int>> m_codecs;
  std::vector<int> m_bitrates;
  std::map<std::string, int> m_captured;
  std::string m_capturedUser;
  void* m_capturedUserData = nullptr;
  std::atomic<bool> m_badCapture{false};
};

// Every engine log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  size_t count(const std::string& text);
  // Lines reach the capture from the log sink's own thread: waits until at least atLeast lines
  // hold text (at most 5 s) and returns the count.
  size_t waitCount(const std::string& text, size_t atLeast = 1);
  // The lines of one function ("BaseStream::createPeerConnection"), message parts only.
  std::vector<std::string> messagesOf(const std::string& function);
  void clear();

 private:
  static void onLine(const char* line, void* user);
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class TestSendStream;

// An engine made by the factory, with the recorder as its observer and 127.0.0.1 as its only
// transport address.
class EngineFixture {
 public:
  explicit EngineFixture(bool p2p = false);
  ~EngineFixture();
  strova::MediaEngine* engine() { return m_engine; }
  Recorder& recorder() { return m_recorder; }
  // Runs fn on the engine's loop and waits for it.
  void onLoop(const std::function<void()>& fn);
  // A stream of this engine with the engine's settings and the given port range.
  std::shared_ptr<TestSendStream> makeStream(const std::string& userId, uint16_t minPort, uint16_t maxPort);
  // What the engine's monitor does every 2 s, here on demand: the reconnection check.
  void monitorTick(const std::shared_ptr<strova::BaseStream>& stream);

 private:
  Recorder m_recorder;
  strova::MediaEngine* m_engine = nullptr;
  // The streams made here: the engine outlives each of them, also one whose last holder is one of
  // its connection's callbacks still running when the test lets go of it.
  std::vector<std::weak_ptr<TestSendStream>> m_streams;
};

// The far end: the nodrix test peer program, or the media peer program.
class FarEnd {
 public:
  FarEnd(const std::string& program, uint16_t minPort, uint16_t maxPort);
  nodrixtest::PeerProcess& process() { return m_process; }
  bool ready() const { return m_ready; }
  struct Count {
    int kind = 0;
    uint64_t frames = 0, bytes = 0, decoded = 0;
    int width = 0, height = 0;
  };
  // Answers an offer; empty when the far end does not answer in time.
  std::string answer(const std::string& offer, std::chrono::milliseconds timeout = 5s);
  // The far end's own offer, and its taking of the answer.
  std::string offer();
  void takeAnswer(const std::string& answer);
  // What the far end has received, per ssrc.
  std::map<uint32_t, Count> counts();
  void kill();

 private:
  nodrixtest::PeerProcess m_process;
  bool m_ready = false;
};

// The sending stream of the tests: its reconnection offers again through reconnectFn.
class TestSendStream : public strova::SendStream {
 public:
  TestSendStream(const std::string& userId, strova::MediaEngine* engine);
  ~TestSendStream() override;

  int destroyMediaChannel(const std::string& channelId) override;
  bool doReconnect() override;
  void setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) override;
  void onPeerStateHook(PeerState state) override;
  std::vector<int> hookStates();

  // Offers to far (on the engine's loop) and applies its answer: true when accepted.
  bool negotiate(FarEnd* far);
  // Takes far's offer and hands it the answer (on the engine's loop): true when accepted.
  bool answerFarOffer(FarEnd* far);

  std::function<void(TestSendStream&)> reconnectFn;
  bool receiveSetup = false;  // make connections with the receive set-up instead
  void setCodecWord(int word) { m_codecWord = word; }
  void setOutputTs(uint32_t ssrc, int64_t ts);
  std::atomic<int> reconnects{0};

 private:
  std::mutex m_hookMutex;
  std::vector<int> m_hookStates;
};

// A payload format of a description's media section.
struct OfferedCodec {
  std::string media;  // "audio" or "video"
  int pt = 0;
  std::string name;  // as in a=rtpmap, upper case: "OPUS", "H264", "H265", "RTX", "RED", "ULPFEC"
  std::map<std::string, std::string> params;  // a=fmtp
};
// The payload formats of a description's audio and video sections, in m-line order.
std::vector<OfferedCodec> offeredCodecs(const std::string& sdp);

}  // namespace streamtest
