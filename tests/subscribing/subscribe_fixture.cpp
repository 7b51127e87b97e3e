/*
 * Turns the engine's callbacks into text lines and per-channel media records that a test's thread
 * can poll, and runs a gateway simulator and an engine around them. Callbacks store what they hear
 * under one mutex, the reading methods hand out copies taken under the same mutex, and wait()
 * polls the lines by prefix until enough of them match. The fixture's steps have an order: start()
 * brings up the gateway and then the engine, join() enters the room, and the subscribing and
 * dropping helpers build on both.
 */
#include "subscribe_fixture.h"

#include <iostream>

#include <chrono>
#include <cstdlib>

#include "shell_output.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace subtest {

using testsupport::WaitUntil;

ReceiveObserver::~ReceiveObserver() { stopRecording(); }

// Takes mu_ itself, and std::mutex is not recursive, so a caller must not hold the lock already.
void ReceiveObserver::add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
}

void ReceiveObserver::onJoined(const char* userId, bool success, void*) {
  add(std::string("joined ") + userId + (success ? " 1" : " 0"));
}

void ReceiveObserver::onRemoteMediaChannelAdded(const char* userId, const char* channelId,
                                                MediaChannelType type, void*) {
  add(std::string("added ") + userId + " " + channelId + " " + std::to_string(type));
}

void ReceiveObserver::onSubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                                  void*) {
  add(std::string("sub ") + userId + " " + channelId + " " + std::to_string(type) + " " +
      std::to_string(code));
}

void ReceiveObserver::onPublish(const char* userId, const char* channelId, MediaChannelType type, int code,
                                void*) {
  add(std::string("pub ") + userId + " " + channelId + " " + std::to_string(type) + " " +
      std::to_string(code));
}

void ReceiveObserver::onRTCStatistics(RTCStatistics* statistics) {
  if (statistics == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (uint32_t i = 0; i < statistics->count; ++i) {
    const RTCTrackStats& e = statistics->stats[i];
    // Each entry replaces the track's previous one. The null check comes before trackId is used as
    // a map key, because a std::string cannot be built from a null pointer.
    if (e.isSend == 0 && e.trackId != nullptr) recvStats_[e.trackId] = {e.fps, e.recvFrameInterval};
  }
}

// Leaves *fps and *interval untouched when it returns false, which means no receive entry for the
// track has been seen yet.
bool ReceiveObserver::receivedTrackStats(const std::string& trackId, int* fps, uint64_t* interval) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recvStats_.find(trackId);
  if (it == recvStats_.end()) return false;
  *fps = it->second.first;
  *interval = it->second.second;
  return true;
}

void ReceiveObserver::onUnsubscribe(const char* userId, const char* channelId, MediaChannelType type,
                                    int code, void*) {
  add(std::string("unsub ") + userId + " " + channelId + " " + std::to_string(type) + " " +
      std::to_string(code));
}

void ReceiveObserver::onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId,
                                                      MediaChannelType type, void*) {
  // The line is pushed here rather than through add(), so that it and otherAtFirst_ appear under
  // one lock: a test that has seen the "first" line can read otherAtFirst() at once.
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::string("first ") + userId + " " + channelId + " " + std::to_string(type));
  // The timestamp the other medium stands at when this one starts.
  int64_t other = -1;
  for (const auto& [id, list] : packets_) {
    // Empty lists occur because packets() and packetCount() create an entry for a channel they are
    // asked about. With audio standing at 480 when video starts, video's value is 480; with
    // several other channels, the last one in id order counts.
    if (id != channelId && !list.empty()) other = list.back().timestamp;
  }
  otherAtFirst_[channelId] = other;
}

void ReceiveObserver::addPacket(const std::string& channelId, const MediaPacket& packet) {
  std::lock_guard<std::mutex> lock(mu_);
  packets_[channelId].push_back(Packet{packet.timestamp, packet.engineTime, packet.rtpTime, packet.keyFrame,
                                       packet.codec, packet.size});
  // Payloads are written back to back in delivery order. Writing under the lock keeps
  // stopRecording() from closing the file in the middle of a packet.
  if (record_ != nullptr && channelId == recordChannel_) std::fwrite(packet.data, 1, packet.size, record_);
  // keepLimit_ starts at 0, so nothing is kept until keepVideoUnits() has been called.
  if (channelId == keepChannel_ && kept_.size() < keepLimit_) {
    kept_.push_back(Unit{std::vector<uint8_t>(packet.data, packet.data + packet.size), packet.keyFrame});
  }
}

void ReceiveObserver::keepVideoUnits(const std::string& channelId, size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  keepChannel_ = channelId;
  keepLimit_ = limit;
  kept_.clear();
}

std::vector<ReceiveObserver::Unit> ReceiveObserver::keptUnits() {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_;
}

void ReceiveObserver::onRemoteEncodedVideo(const char*, const MediaPacket& packet, const char* channelId,
                                           MediaChannelType, void*) {
  addPacket(channelId, packet);
}

void ReceiveObserver::onRemoteEncodedAudio(const char*, const MediaPacket& packet, const char* channelId,
                                           MediaChannelType, void*) {
  addPacket(channelId, packet);
}

void ReceiveObserver::onRemoteVideoFrame(const char*, const VideoFrame& frame, const char* channelId, void*) {
  std::lock_guard<std::mutex> lock(mu_);
  Decoded& d = decoded_[channelId];
  ++d.frames;
  d.width = frame.width;
  d.height = frame.height;
  d.type = frame.type;
  d.engineTime = frame.engineTime;
  // I420 holds a full-size luma plane and two quarter-size chroma planes: 1280 x 720 x 3 / 2 =
  // 1382400 bytes. One wrong frame leaves the flag false until clearMedia().
  if (frame.length != frame.width * frame.height * 3 / 2 || frame.data == nullptr) d.lengthsRight = false;
}

void ReceiveObserver::onInitPlayOut(const char* userId, int code, DeviceInfo*, void*) {
  add(std::string("playout ") + userId + " " + std::to_string(code));
}

void ReceiveObserver::onPeerConnectionState(const char* userId, PeerState state, void*) {
  std::function<void(const std::string&, int)> hook;
  {
    // The hook is copied out and run without the lock, since it may call the engine or this
    // observer, whose methods take mu_ again. As the line is added after the hook returns, a test
    // that sees the state line knows the hook for it has finished.
    std::lock_guard<std::mutex> lock(mu_);
    hook = stateHook_;
  }
  if (hook) hook(userId, state);
  add(std::string("state ") + userId + " " + std::to_string(state));
}

void ReceiveObserver::setStateHook(std::function<void(const std::string&, int)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  stateHook_ = std::move(hook);
}

void ReceiveObserver::onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool,
                                                  void*) {
  std::lock_guard<std::mutex> lock(mu_);
  // The length decides where the data ends, so zero bytes inside a message are kept.
  custom_.emplace_back(data, static_cast<size_t>(length));
  (void)userId;
}

void ReceiveObserver::onEvent(const char*, int, int event, int64_t, const char* attr, void*) {
  if (event == 200307 || event == 200308 || event == 200204)
    add("event " + std::to_string(event) + " " + attr);
}

Strings ReceiveObserver::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

Strings ReceiveObserver::with(const std::string& prefix) {
  Strings out;
  for (const auto& l : lines()) {
    // rfind with position 0 tests only the start of the line. A prefix also matches longer words,
    // so a trailing space, as in "sub gateway track_video0 ", pins down the last word.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Counts from the observer's creation, because lines_ is never cleared: an earlier report
// satisfies the wait at once, and waiting for a second one needs times = 2.
bool ReceiveObserver::wait(const std::string& prefix, size_t times, int ms) {
  return WaitUntil([&] { return with(prefix).size() >= times; }, std::chrono::milliseconds(ms));
}

std::vector<Packet> ReceiveObserver::packets(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_[channelId];
}

size_t ReceiveObserver::packetCount(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_[channelId].size();
}

int64_t ReceiveObserver::otherAtFirst(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = otherAtFirst_.find(channelId);
  // -2 says that no first packet was reported for the channel, while a stored -1 says that no
  // other channel had packets then.
  return it == otherAtFirst_.end() ? -2 : it->second;
}

std::vector<std::string> ReceiveObserver::customData() {
  std::lock_guard<std::mutex> lock(mu_);
  return custom_;
}

void ReceiveObserver::recordVideo(const std::string& channelId, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  recordChannel_ = channelId;
  record_ = std::fopen(path.c_str(), "wb");
}

// Closing also flushes, so a recording must be stopped before ProbeH264() reads it. Clearing
// record_ lets the destructor call this again without a second close.
void ReceiveObserver::stopRecording() {
  std::lock_guard<std::mutex> lock(mu_);
  if (record_ != nullptr) std::fclose(record_);
  record_ = nullptr;
}

ReceiveObserver::Decoded ReceiveObserver::decoded(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(mu_);
  return decoded_[channelId];
}

// Drops packets, first-packet marks and decoded state, so later counts cover only new media. The
// report lines stay, and the counts given to wait() go on from before.
void ReceiveObserver::clearMedia() {
  std::lock_guard<std::mutex> lock(mu_);
  packets_.clear();
  otherAtFirst_.clear();
  decoded_.clear();
}

int64_t NtpNowMs() {
  using namespace std::chrono;
  // The constant is the milliseconds from 1900, where NTP time starts, to the Unix epoch of 1970:
  // 25567 days of 86400 seconds.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + 2208988800000LL;
}

namespace {

using namespace std::chrono_literals;

using testsupport::Shell;

}  // namespace

ProbeResult ProbeH264(const std::string& path) {
  ProbeResult r;
  const std::string out = Shell(
      "ffprobe -v error -f h264 -select_streams v:0 -show_entries frame=key_frame,width,height "
      "-of csv=p=0 '" +
      path + "'");
  // From here a result of 0 means that ffprobe listed no frames; the struct's own default is -1.
  r.frames = 0;
  r.keys = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline runs to the end of the output; pos then becomes size + 1 and
    // ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    int key = 0, w = 0, h = 0;
    if (std::sscanf(line.c_str(), "%d,%d,%d", &key, &w, &h) != 3) continue;
    if (r.frames == 0) {
      r.width = w;
      r.height = h;
    }
    ++r.frames;
    // key_frame is 0 or 1, so the sum is the number of key frames: "1,1280,720" adds one,
    // "0,1280,720" none.
    r.keys += key;
  }
  return r;
}

testsupport::TempDir* Subscribing::dir_ = nullptr;

void Subscribing::SetUpTestSuite() {
  dir_ = new testsupport::TempDir();
  ASSERT_TRUE(gwtest::MakeTestClip(dir_->File("clip.mkv"), 4));
}

void Subscribing::TearDownTestSuite() {
  delete dir_;
  dir_ = nullptr;
}

void Subscribing::SetUp() {
  url_ = testsupport::TestbedValue("KELO_ROOM_URL");
  ASSERT_FALSE(url_.empty());
  room_ = siotest::Unique("subroom");
  user_ = siotest::Unique("op");
  ctl_ = std::make_unique<siotest::RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
}

void Subscribing::start(const std::vector<std::string>& extra, int mode, bool doubleTrans) {
  gw_ = std::make_unique<gwtest::GatewayProcess>(url_, room_, gateway_, dir_->File("clip.mkv"),
                                                 records_.path(), extra);
  // The gateway is in the room before the engine exists. A failed ASSERT returns from this method
  // only, so a caller that must stop as well needs ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(gw_->WaitJoined());
  // Any mode but 0 selects the Lumo engine; the number itself is not passed on.
  engine_.reset(mode == 0 ? CreateStrovaEngine(doubleTrans, 0) : CreateStrovaEngineLumo(doubleTrans, 0, 0));
  ASSERT_TRUE(engine_);
  engine_->RegisterMediaObserver(&observer_, nullptr);
}

void Subscribing::TearDown() {
  // The engine goes first, while the observer it reports to and the gateway it is connected to
  // still exist.
  engine_.reset();
  if (gw_) {
    EXPECT_EQ(gw_->SanitizerReports(), Strings());
    // What the simulator was asked and how long each answer took.
    if (HasFailure()) std::cout << "gateway requests: " << gatewayRecords()["requests"].dump() << std::endl;
  }
}

void Subscribing::join() {
  ASSERT_EQ(engine_->Join(1400, room_.c_str(), user_.c_str(), "sig", 0, false, url_.c_str()), 0);
  // Only a successful join matches, so a refused one shows up as this wait running out.
  ASSERT_TRUE(observer_.wait("joined " + user_ + " 1"));
}

void Subscribing::joinAndSeeChannels() {
  join();
  ASSERT_TRUE(observer_.wait("added " + gateway_ + " track_video0 2"));
  ASSERT_TRUE(observer_.wait("added " + gateway_ + " track_audio0 1"));
}

void Subscribing::startWithBothChannelsSubscribed() {
  start();
  joinAndSeeChannels();
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("sub ", 2));
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 2"));
}

bool Subscribing::answeredAfterRetries(const std::string& prefix, const std::function<int()>& again) {
  for (int attempt = 0;; ++attempt) {
    // Attempt n needs n + 1 reports in all. If the first ends in -1000, again() is called and
    // attempt 1 waits for two; attempt 3 judges the fourth report whatever its code.
    if (!observer_.wait(prefix, static_cast<size_t>(attempt) + 1)) return false;
    const Strings reports = observer_.with(prefix);
    const std::string& last = reports.back();
    if (!GivenUp(last) || attempt == 3)
      return last.size() >= 2 && last.compare(last.size() - 2, 2, " 0") == 0;
    // A call that is refused outright ends the retries instead of waiting for a further report.
    if (again() != 0) return false;
  }
}

Strings Subscribing::withoutGivenUp(const std::string& prefix) {
  Strings out;
  for (const std::string& line : observer_.with(prefix)) {
    if (!GivenUp(line)) out.push_back(line);
  }
  return out;
}

void Subscribing::dropSubscribingConnection(const std::function<void()>& whileFailed) {
  const std::string failed = "state " + gateway_ + " 5";
  // A failure reported before the drop (a given-up first attempt) is not this one.
  const size_t failedBefore = observer_.with(failed).size();
  if (whileFailed) {
    // Further failures while the connection is being rebuilt must not run the action again. The
    // flag is shared through a pointer because std::function needs a copyable callable and
    // once_flag cannot be copied.
    auto once = std::make_shared<std::once_flag>();
    observer_.setStateHook([this, once, whileFailed](const std::string& user, int state) {
      if (user == gateway_ && state == 5) std::call_once(*once, whileFailed);
    });
  }
  const bool dropped = gw_->control().Post("/drop", {{"user", user_}, {"direction", "sub"}})["count"] == 1;
  const bool reported = dropped && observer_.wait(failed, failedBefore + 1, 20000);
  // The hook is removed before the assertions, since a failing ASSERT returns at once and would
  // leave it installed with references to the caller's locals.
  observer_.setStateHook(nullptr);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(reported) << testing::PrintToString(observer_.lines());
}

json Subscribing::link(const std::string& direction) {
  const json records = gatewayRecords();
  for (const auto& l : records["state"]["links"]) {
    if (l["user"] == user_ && l["direction"] == direction) return l;
  }
  return json();
}

int64_t Subscribing::sentFrames(const std::string& channelId, const char* what) {
  const json l = link();
  // The keys are checked before they are read, because operator[] on a const json does not add a
  // missing key; a null link ends here too.
  if (!l.is_object() || !l.contains("sent") || !l["sent"].contains(channelId)) return -1;
  return l["sent"][channelId][what].get<int64_t>();
}

}  // namespace subtest
