/*
 * Runs streams of a real engine against a peer process and collects what both sides report.
 * EngineFixture creates the engine, attaches the Recorder and hands out TestSendStream objects,
 * while FarEnd trades text commands with the peer and carries session descriptions as hex. A test
 * typically makes a stream, calls negotiate or answerFarOffer through onLoop, then polls the
 * Recorder, the LogCapture or FarEnd::counts until the expected result shows. Callbacks fill the
 * Recorder and LogCapture while the test reads them, so their containers are guarded by a mutex
 * and handed out as copies. Tests must release their streams before the fixture goes.
 */
#include "stream_harness.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/RunLoop.h"
#include "strova_api.h"
#include "wait_until.h"

namespace streamtest {

using nodrixtest::Hex;
using nodrixtest::Unhex;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return testsupport::WaitUntil(condition, limit, 5ms);
}

// Each pid residue owns 100 ports and each slot ten of them: pid 1234 gives 234, so slot 3 starts
// at 20000 + 23400 + 30 = 43430. The highest base is 44990, which fits uint16_t. A slot above 9
// would run into the next residue's block.
uint16_t rangeBase(int slot) { return static_cast<uint16_t>(20000 + (getpid() % 250) * 100 + slot * 10); }

// --- Recorder -------------------------------------------------------------------------------

void Recorder::onPeerConnectionState(const char*, PeerState state, void*) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_states.push_back(state);
}

void Recorder::onEvent(const char*, int level, int event, int64_t, const char* attr, void*) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The attribute is copied into a std::string, which must not be built from a null pointer, so
  // null is stored as "".
  m_events.push_back({level, event, attr != nullptr ? attr : ""});
}

void Recorder::onRequestKeyFrame(const char* id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keyFrames.emplace_back(id != nullptr ? id : "");
}

void Recorder::onUsedVideoCodec(const char*, CodecType codec, int codecBits, void*) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_codecs.emplace_back(codec, codecBits);
}

void Recorder::onCaptureVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                                   void* userData) {
  // The frame must be whole: read its first and last byte.
  if (frame.data == nullptr || frame.length != frame.width * frame.height * 3 / 2) {
    // Set before the mutex is taken and read without it by capturedFrameValid, hence the atomic.
    // One bad frame marks the whole recording, and the frame is still counted below.
    m_badCapture = true;
  } else {
    // The volatile target keeps the compiler from dropping the two reads, so a buffer shorter than
    // its stated length is really touched at its end. A 640x480 frame must have length 460800.
    volatile uint8_t edge = frame.data[0] ^ frame.data[frame.length - 1];
    (void)edge;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_captured[channelId != nullptr ? channelId : ""];
  m_capturedUser = userId != nullptr ? userId : "";
  m_capturedUserData = userData;
}

void Recorder::onBitrateEstimateChanged(void*, int bitrate) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bitrates.push_back(bitrate);
}

// Returns a copy made under the lock, so the test can iterate over it while callbacks keep
// appending.
std::vector<int> Recorder::bitrates() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bitrates;
}

std::vector<int> Recorder::states() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_states;
}

std::vector<Recorder::Event> Recorder::events(int code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Event> out;
  for (const Event& e : m_events) {
    if (e.code == code) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Recorder::keyFrameRequests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_keyFrames;
}

std::vector<std::pair<int, int>> Recorder::usedCodecs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_codecs;
}

int Recorder::capturedFrames(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_captured.find(channelId);
  // Uses find rather than operator[], so asking about a channel that has no frames yet gives 0
  // without adding an entry.
  return it == m_captured.end() ? 0 : it->second;
}

std::string Recorder::capturedUser() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_capturedUser;
}

void* Recorder::capturedUserData() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_capturedUserData;
}

void Recorder::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_states.clear();
  m_events.clear();
  m_keyFrames.clear();
  m_codecs.clear();
  m_captured.clear();
}

// --- LogCapture -----------------------------------------------------------------------------

LogCapture::LogCapture() { MediaRegisterLogFunc(&LogCapture::onLine, this); }

// The constructor registered this object's address as user data, so the registration must not
// outlive the object.
LogCapture::~LogCapture() { MediaRegisterLogFunc(nullptr, nullptr); }

void LogCapture::onLine(const char* text, void* user) {
  // One call may carry several lines.
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> lock(self->m_mutex);
  // getline strips the newline and the loop puts one back, so "a\nb" is stored as "a\n" and "b\n"
  // whether or not the text ended with a newline.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) self->m_lines.push_back(line + "\n");
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

size_t LogCapture::count(const std::string& text) {
  size_t n = 0;
  // Works on the copy from lines(), which takes the non-recursive mutex itself; locking it here as
  // well would deadlock. A line adds at most 1, however often it holds the text.
  for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
  return n;
}

size_t LogCapture::waitCount(const std::string& text, size_t atLeast) {
  // The outcome of the wait is dropped on purpose: the fresh count returned below may be under
  // atLeast after a timeout, or above it, and the caller compares.
  eventually([&] { return count(text) >= atLeast; }, 5s);
  return count(text);
}

std::vector<std::string> LogCapture::messagesOf(const std::string& function) {
  std::vector<std::string> out;
  // For function "A::b" the marker is "<A::b> ", so a line "x <A::b> done\n" yields "done".
  const std::string marker = "<" + function + "> ";
  for (const std::string& line : lines()) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string message = line.substr(at + marker.size());
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

// --- EngineFixture --------------------------------------------------------------------------

EngineFixture::EngineFixture(bool p2p) {
  m_engine =
      static_cast<strova::MediaEngine*>(p2p ? CreateStrovaEngineP2P(0, 0) : CreateStrovaEngine(false, 0));
  // The recorder is passed both as observer and as user data, so a test can compare
  // capturedUserData() with the recorder's address.
  m_engine->RegisterMediaObserver(&m_recorder, &m_recorder);
  m_engine->AddTransAddr(1, 0, "127.0.0.1");
}

// Each stream gets its own wait of up to 10 s, after which the engine is destroyed regardless. A
// test that still holds a shared_ptr here therefore stalls and breaks the order the wait is meant
// to keep.
EngineFixture::~EngineFixture() {
  // A stream ends on the engine's side (its events go to the engine): not after the engine.
  for (const auto& weak : m_streams)
    testsupport::WaitUntil([&] { return weak.expired(); }, std::chrono::seconds(10),
                           std::chrono::milliseconds(5));
  // Destroyed in the body, before the members go, so the recorder outlives the engine that reports
  // to it.
  DestroyStrovaEngine(m_engine);
}

void EngineFixture::onLoop(const std::function<void()>& fn) { m_engine->getRunLoop()->invoke(fn); }

std::shared_ptr<TestSendStream> EngineFixture::makeStream(const std::string& userId, uint16_t minPort,
                                                          uint16_t maxPort) {
  auto stream = std::make_shared<TestSendStream>(userId, m_engine);
  // Held weakly so that the fixture does not prolong the stream's life; the destructor relies on
  // these pointers expiring.
  m_streams.push_back(stream);
  const strova::EngineConfig& engine = m_engine->config();
  strova::StreamConfig config;
  config.min_port = minPort;
  config.max_port = maxPort;
  config.use_ping_test = engine.use_ping_test ? 1 : 0;
  config.hw_acc = 0;
  config.mode = engine.mode;
  config.data_doule_trans = engine.data_double_trans ? 1 : 0;
  config.multi_trans_mode = engine.multi_trans_mode;
  config.lumo_turn_mode = engine.turn_mode;
  stream->setStreamConfig(config);
  return stream;
}

void EngineFixture::monitorTick(const std::shared_ptr<strova::BaseStream>& stream) {
  // The lambda captures the stream by reference, which is sound because onLoop returns after the
  // function has run.
  onLoop([&] { stream->autoReconnectCheck(); });
}

// --- FarEnd ---------------------------------------------------------------------------------

FarEnd::FarEnd(const std::string& program, uint16_t minPort, uint16_t maxPort)
    : m_process(program, {std::to_string(minPort), std::to_string(maxPort)}) {
  // A peer that fails to start does not throw; it leaves ready() false, which the test has to
  // check.
  m_ready = !m_process.WaitFor("ready", 10s).empty();
}

std::string FarEnd::answer(const std::string& offer, std::chrono::milliseconds timeout) {
  // Returns at once instead of using up the timeout when no answer can come.
  if (!m_process.running() || offer.empty()) return {};
  m_process.Send("remote offer " + Hex(offer));
  const std::string line = m_process.WaitFor("sdp answer ", timeout);
  // Skips the 11 characters of "sdp answer ", so "sdp answer 763d30" decodes to "v=0". Hex keeps a
  // multi-line description on one command line.
  return line.empty() ? std::string() : Unhex(line.substr(11));
}

std::string FarEnd::offer() {
  m_process.Send("offer");
  const std::string line = m_process.WaitFor("sdp offer ", 5s);
  return line.empty() ? std::string() : Unhex(line.substr(10));
}

void FarEnd::takeAnswer(const std::string& answer) { m_process.Send("remote answer " + Hex(answer)); }

std::map<uint32_t, FarEnd::Count> FarEnd::counts() {
  // Discards count lines left from an earlier call that timed out, so they do not mix with this
  // snapshot.
  m_process.TakeAll("count ");
  m_process.Send("counts");
  std::map<uint32_t, Count> out;
  // The end marker shows that the whole list has arrived. An empty map can thus mean a timeout as
  // well as nothing received.
  if (m_process.WaitFor("counts end", 5s).empty()) return out;
  for (const std::string& line : m_process.TakeAll("count ")) {
    // "count 1111 1 30 45000 30 640 480" becomes ssrc 1111 with kind 1, 30 frames, 45000 bytes, 30
    // decoded and size 640x480. Missing trailing fields stay 0.
    std::istringstream in(line.substr(6));
    uint32_t ssrc = 0;
    Count c;
    in >> ssrc >> c.kind >> c.frames >> c.bytes >> c.decoded >> c.width >> c.height;
    out[ssrc] = c;
  }
  return out;
}

void FarEnd::kill() {
  // SIGKILL cannot be caught, so the far end vanishes without closing its connection.
  m_process.Kill(SIGKILL);
  m_process.Wait();
}

// --- TestSendStream -------------------------------------------------------------------------

TestSendStream::TestSendStream(const std::string& userId, strova::MediaEngine* engine)
    : strova::SendStream(userId, engine) {}

// The most derived class closes the connection first, so no callback of the connection meets
// a half-destroyed object.
TestSendStream::~TestSendStream() { beginDestruction(); }

int TestSendStream::destroyMediaChannel(const std::string& channelId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // erase returns the number of entries removed, so an unknown channel id gives -1.
  return m_channels.erase(channelId) == 1 ? 0 : -1;
}

bool TestSendStream::doReconnect() {
  // Counted before reconnectFn runs, so the function already sees its own attempt; attempts
  // without a function count too.
  ++reconnects;
  if (reconnectFn) reconnectFn(*this);
  return true;
}

void TestSendStream::setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) {
  // Read while a connection is being set up, so a test must set receiveSetup before the connection
  // is created.
  if (receiveSetup) {
    setupRecvPeerConnection(config);
  } else {
    strova::SendStream::setupCreatePeerConnection(config, sendSide);
  }
}

void TestSendStream::onPeerStateHook(PeerState state) {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  m_hookStates.push_back(state);
}

std::vector<int> TestSendStream::hookStates() {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  return m_hookStates;
}

bool TestSendStream::negotiate(FarEnd* far) {
  const std::string offer = createSDP("offer");
  // A null far, or one that does not answer, leaves the answer empty, and the result is then
  // whatever setRemoteSdp makes of an empty description.
  const std::string answer = far != nullptr ? far->answer(offer) : std::string();
  return setRemoteSdp(answer, "answer");
}

bool TestSendStream::answerFarOffer(FarEnd* far) {
  const std::string offer = far->offer();
  // The far offer has to be applied before createSDP("answer"), since an answer responds to the
  // remote description in place.
  if (offer.empty() || !setRemoteSdp(offer, "offer")) return false;
  const std::string answer = createSDP("answer");
  if (answer.empty()) return false;
  far->takeAnswer(answer);
  // True means the answer was sent; takeAnswer does not wait for the peer to confirm it.
  return true;
}

void TestSendStream::setOutputTs(uint32_t ssrc, int64_t ts) {
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  // operator[] creates the entry if the stream has not seen this ssrc yet.
  m_ssrcInfos[ssrc].outputTimestampMs = ts;
}

std::vector<OfferedCodec> offeredCodecs(const std::string& sdp) {
  std::vector<OfferedCodec> out;
  std::istringstream in(sdp);
  std::string line, media;
  size_t first = 0;  // the current section's first entry in out
  auto entry = [&](int pt) -> OfferedCodec* {
    // Searches the current section alone, because payload type 96 may appear under both audio and
    // video with different meanings.
    for (size_t i = first; i < out.size(); ++i) {
      if (out[i].pt == pt) return &out[i];
    }
    return nullptr;
  };
  while (std::getline(in, line)) {
    // SDP lines end in CRLF and getline removes just the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string word;
    if (line.rfind("m=", 0) == 0) {
      fields >> word;
      media = word.substr(2);
      first = out.size();
      // Skipped before the formats are parsed, since a data section can list "webrtc-datachannel",
      // on which stoi would throw. As first has already moved to the end, the section's attributes
      // match no entry.
      if (media != "audio" && media != "video") continue;
      std::string port, proto, pt;
      fields >> port >> proto;
      while (fields >> pt) out.push_back({media, std::stoi(pt), "", {}});
    } else if (line.rfind("a=rtpmap:", 0) == 0 || line.rfind("a=fmtp:", 0) == 0) {
      const bool rtpmap = line[2] == 'r';
      fields >> word;
      // The offsets are the lengths of "a=rtpmap:" and "a=fmtp:". From "a=rtpmap:111 opus/48000/2"
      // come payload type 111 and, further down, the name "OPUS".
      OfferedCodec* c = entry(std::stoi(word.substr(rtpmap ? 9 : 7)));
      std::string rest;
      std::getline(fields, rest);
      if (!c) continue;
      if (rtpmap) {
        rest = rest.substr(rest.find_first_not_of(' '));
        c->name = rest.substr(0, rest.find('/'));
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char.
        for (auto& ch : c->name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        continue;
      }
      std::istringstream params(rest);
      std::string kv;
      while (std::getline(params, kv, ';')) {
        kv.erase(0, kv.find_first_not_of(' '));
        const size_t eq = kv.find('=');
        // Splits at the first '=', so a value containing '=' stays whole: "apt=96" gives
        // params["apt"] = "96". Pieces without '=', such as "0-15", are left out.
        if (eq != std::string::npos) c->params[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
  }
  return out;
}

}  // namespace streamtest
