// The gateway operation exports and the hidden API functions: codes and exact log lines through a
// recording manager, what reaches the simulated gateway through the library's own managers, and
// what the shared library leaves unexported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "registered_init.h"
#include "api/kelo_hidden_api.h"
#include "api/process_state.h"
#include "kelo_remote.h"
#include "manager/core/remote_shell_key.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "test_manager.h"
#include "testbed_env.h"

namespace {

using json = nlohmann::json;

// Every line the application's log callback receives, with its level.
class Lines {
 public:
  // The object itself is the user pointer, so it must stay at one address while registered. Tests
  // keep it as a local for their whole body.
  Lines() { KELO_registerLogCallback(this, &Lines::OnLog); }
  ~Lines() { KELO_registerLogCallback(nullptr, nullptr); }
  // Swapping the list out empties it in the same locked step, so a line that arrives from another
  // thread during the call lands either in this result or in the next one, never in both and never
  // lost.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  // A plain function pointer carries no object, so the callback is static and gets its instance
  // back from user. The level goes in front of the text, which is why expected lines start with "1
  // " or "3 ".
  static void OnLog(void* user, const char* text, int level) {
    auto* self = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::to_string(level) + " " + text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records the send options of control data and answers with a set result.
class RecordingManager : public testsupport::TestManager {
 public:
  // The gateway, the data and its length are ignored; only the options are kept, copied because
  // the pointer belongs to the caller. A null pointer is recorded as default options, so each call
  // adds exactly one entry.
  int32_t SendControlData(const std::string&, const char*, int32_t,
                          const ControlDataOptions* options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(options ? *options : ControlDataOptions{});
    return answer_;
  }
  // A negative conn_fd gets the same code as kPush, which lets a row tell a refusal by the manager
  // (no log line) from one by the export itself (with a line).
  int32_t StartMediaPush(int32_t conn_fd, const std::string&) override {
    return conn_fd < 0 ? 0xff100000 : 1;
  }
  int32_t StopMediaPush(int32_t conn_fd) override { return conn_fd < 0 ? 0xff100000 : 1; }
  int32_t ExternAudioData(const std::string&, const void*, int32_t, int32_t, int32_t) override { return 1; }
  void SetAnswer(int32_t answer) { answer_ = answer; }
  std::vector<ControlDataOptions> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<ControlDataOptions> seen_;
  int32_t answer_ = 1;
};

// The codes are written as 32-bit patterns and cast to the negative ints the API returns.
// 0xff000001 becomes -16777215 and 0xf7fffffe becomes -134217730, the numbers that appear after
// ret= in the expected lines.
constexpr int kNotInit = static_cast<int>(0xff000001);
constexpr int kNull = static_cast<int>(0xfefffffe);
constexpr int kAudio = static_cast<int>(0xfd000001);
constexpr int kPush = static_cast<int>(0xff100000);
constexpr int kTooLong = static_cast<int>(0xf7fffffe);

// One call with its expected outcome. An empty lines list is a check too: the call must log
// nothing.
struct Row {
  const char* name;
  std::function<int()> call;
  int result;
  std::vector<std::string> lines;  // exactly these, in order
};

// Lines left from earlier work are dropped before each call, so the comparison after it covers
// that call alone. The expectations are not fatal, so a failed row, named by the trace, does not
// stop the later ones.
void RunRows(Lines& lines, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lines.Take();
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(lines.Take(), row.lines);
  }
}

// The export layer is tested without a real manager: the recording one is put in the process-wide
// slot, the rows run against it, then its answer is changed to reach the refusal path. The order
// matters, because the options recorded by the rows are counted further down.
TEST(GatewayExports, CodesAndLinesThroughARecordingManager) {
  Lines lines;
  auto manager = std::make_shared<RecordingManager>();
  manager->SizeWindows(4);
  // ExchangeManager hands back the manager that was installed before. Null here shows that no
  // earlier test left one behind.
  ASSERT_EQ(ExchangeManager(manager), nullptr);
  int fds[2] = {0, 3}, rotations[2] = {90, 0}, scales[2] = {1, 2}, configs[2] = {5, 6};
  // Sixteen 16-bit samples are 32 bytes, the data_size the audio rows pass.
  short pcm[16] = {0};
  // Control data that is not text and has no terminating zero: the line shows at most len bytes.
  std::unique_ptr<char[]> raw(new char[4]);
  // The hex escape ends at z, which is not a hex digit, so the four bytes are a, b, 0x01 and z.
  // The literal's own terminating zero is not copied.
  std::memcpy(raw.get(), "ab\x01z", 4);
  // The lambdas marked [&] refer to the local arrays and pcm, so the rows may only run inside this
  // test. The row "sendControlData accepted" is the one that reaches SendControlData; the null
  // message is refused before it.
  const std::vector<Row> rows = {
      {"audioMute (base body)",
       [] { return KELO_audioMute("gw1", true); },
       kNotInit,
       {"1 Module[Init] : [CALL]KELO_audioMute, gwid=gw1, mute=1, ret=-16777215"}},
      {"digitalResize",
       [] { return KELO_digitalResize("gw1", 2, 1, 2, 3, 4, 640, 360); },
       1,
       {"1 Module[Init] : [CALL]KELO_digitalResize, gwid=gw1, stream_id=2, x1=1, y1=2, x2=3, y2=4, width=640, "
        "height=360, ret=1"}},
      {"digitalResizeDouble",
       [] { return KELO_digitalResizeDouble("gw1", 2, 1, 2, 3, 4, 5, 6, 7, 8, 640, 360); },
       1,
       {"1 Module[Init] : [CALL]KELO_digitalResizeDouble, gwid=gw1, stream_id=2, x1=1, y1=2, x2=3, y2=4, x3=5, "
        "y3=6, x4=7, y4=8, width=640, height=360, ret=1"}},
      {"SetRenderConfig",
       [&] { return KELO_SetRenderConfig(fds, rotations, scales, configs, 2); },
       1,
       {"1 Module[Init] : [CALL]KELO_SetRenderConfig, conn_fds=[0,3], rotations=[90,0], scales=[1,2], "
        "config=[5,6], num=2, ret=1"}},
      {"SetRenderConfig num 0",
       [&] { return KELO_SetRenderConfig(fds, rotations, scales, configs, 0); },
       1,
       {"1 Module[Init] : [CALL]KELO_SetRenderConfig, conn_fds=[], rotations=[], scales=[], config=[], num=0, "
        "ret=1"}},
      {"SetRenderConfig null scale",
       [&] { return KELO_SetRenderConfig(fds, rotations, nullptr, configs, 2); },
       kNull,
       {"3 Module[kelo] : [CALL]KELO_SetRenderConfig, param scale is null"}},
      {"useExternalDecoder",
       [] { return KELO_useExternalDecoder(true); },
       1,
       {"1 Module[kelo] : use enteranal decoder:1",
        "1 Module[Init] : [CALL]KELO_useExternalDecoder, external:1, ret=1"}},
      {"externAudioData channel 2", [&] { return KELO_externAudioData("gw1", pcm, 32, 2, 48000); }, 1, {}},
      {"externAudioData channel 3",
       [&] { return KELO_externAudioData("gw1", pcm, 32, 3, 48000); },
       kAudio,
       {"3 Module[kelo] : [CALL]KELO_externAudioData, param error data_size:32 channel:3 sample_rate:48000"}},
      {"externAudioData size 0",
       [&] { return KELO_externAudioData("gw1", pcm, 0, 1, 48000); },
       kAudio,
       {"3 Module[kelo] : [CALL]KELO_externAudioData, param error data_size:0 channel:1 sample_rate:48000"}},
      {"externAudioData rate 0",
       [&] { return KELO_externAudioData("gw1", pcm, 32, 1, 0); },
       kAudio,
       {"3 Module[kelo] : [CALL]KELO_externAudioData, param error data_size:32 channel:1 sample_rate:0"}},
      {"startMediaPush", [] { return KELO_startMediaPush(1, "rtmp://127.0.0.1/live"); }, 1, {}},
      {"startMediaPush empty",
       [] { return KELO_startMediaPush(1, ""); },
       kPush,
       {"3 Module[kelo] : KELO_setPushPath path is empty"}},
      {"startMediaPush null",
       [] { return KELO_startMediaPush(1, nullptr); },
       kNull,
       {"3 Module[kelo] : [CALL]KELO_startMediaPush, param path is null"}},
      {"stopMediaPush rejected", [] { return KELO_stopMediaPush(-1); }, kPush, {}},
      {"sendControlData accepted", [] { return KELO_sendControlData("gw1", "{}", 2, 0); }, 1, {}},
      {"sendControlData null msg",
       [] { return KELO_sendControlData("gw1", nullptr, 2, 0); },
       kNull,
       {"3 Module[kelo] : [CALL]KELO_sendControlData, param msg is null"}},
  };
  RunRows(lines, rows);
  // Refused control data: one information line, at most len bytes of the data (escaped), qos as given.
  manager->SetAnswer(kTooLong);
  lines.Take();
  EXPECT_EQ(KELO_sendControlData("gw1", raw.get(), 4, 5), kTooLong);
  EXPECT_EQ(lines.Take(),
            std::vector<std::string>{
                "1 Module[kelo] : [CALL]KELO_sendControlData Error, gwid=gw1, msg=ab\\x01z, len=4, qos=5, "
                "ret=-134217730"});
  // With len 2 the line must stop after ab although the buffer holds more, and a negative qos is
  // printed unchanged.
  EXPECT_EQ(KELO_sendControlData("gw1", raw.get(), 2, -1), kTooLong);
  EXPECT_EQ(lines.Take(),
            std::vector<std::string>{
                "1 Module[kelo] : [CALL]KELO_sendControlData Error, gwid=gw1, msg=ab, len=2, qos=-1, "
                "ret=-134217730"});
  // reliable = (qos != 0), both integers -1.
  const auto seen = manager->Seen();
  // One call from the rows with qos 0 plus the two refused ones with qos 5 and -1 make three. A
  // refused call is recorded as well, since the recorder stores the options before it answers.
  ASSERT_EQ(seen.size(), 3u);
  const uint8_t reliable[] = {0, 1, 1};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].reliable, reliable[i]) << i;
    EXPECT_EQ(seen[i].max_retransmits, -1);
    EXPECT_EQ(seen[i].max_lifetime_ms, -1);
  }
  // Hidden functions on the test manager's base bodies; the send-threshold pair is stored.
  EXPECT_EQ(KELO_addExtensionRenderContent(0, 1, nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9), -1);
  EXPECT_EQ(KELO_modifyExtensionRenderContent(0, 1, 2, nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9), -1);
  // Drops whatever the two render calls above logged, so that only the registration line is left
  // to compare.
  lines.Take();
  auto threshold = [](void*, const char*, uint32_t) {};
  KELO_registerOnDataChannelSendThreshold(&lines, threshold);
  // The address of lines serves only as a recognisable value; the callback is never invoked here.
  EXPECT_EQ(manager->dc_send_threshold_cb.user_data, &lines);
  EXPECT_EQ(lines.Take(),
            std::vector<std::string>{"1 Module[Init] : [CALL]KELO_registerOnDataChannelSendThreshold"});
  // Empties the slot again and proves the same manager was in it throughout. The tests below
  // expect to start with no manager.
  EXPECT_EQ(ExchangeManager(nullptr), manager);
}

// The library's own managers against the simulator and its gateway gw_sim_1.
class GatewayExportsSim : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_GT(sim_.port(), 0);
    // The process id keeps this run's messages apart from those of other runs on the same
    // simulator, since Sent matches on the source device.
    device_ = "op-gx-" + std::to_string(getpid());
  }
  // Destroying here also covers tests that left early through an ASSERT, so the next one starts
  // uninitialised.
  void TearDown() override { KELO_destroy(); }
  // The mode decides which of the library's managers is created. max_streams 4 gives the windows 0
  // to 3 that the slot checks below rely on.
  std::string Config(const std::string& mode) const {
    return "{\"device_id\":\"" + device_ + "\",\"device_name\":\"test console\",\"cloud_mode\":\"private\"," +
           "\"sdk_mode\":\"" + mode + "\",\"server_ip\":\"127.0.0.1\",\"server_port\":" +
           std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT")) +
           ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":8080,\"max_streams\":4}";
  }
  // The inner message of the next type-6 envelope this device sent to topic.
  json Sent(const std::string& topic, int inner_type) {
    // Waits up to ten seconds, as the message travels through the simulator asynchronously.
    testsupport::SimRecord record;
    const bool seen = sim_.WaitForRecord(
        [&](const testsupport::SimRecord& r) {
          if (r.source != device_ || r.type != 6 || r.topic != topic) return false;
          // Parsing with exceptions off turns malformed text into a discarded value, which
          // is_object then rejects. The default of -100 keeps a message without a type from
          // matching type 0, which the reinit check looks for.
          json body = json::parse(r.msg, nullptr, false);
          return body.is_object() && body.value("type", -100) == inner_type;
        },
        std::chrono::seconds(10), &record, since_);
    // The search moves on past the match, so calls must follow the order in which the messages
    // were sent.
    since_ = record.seq;
    // A timeout gives a null value, which makes the caller's comparison fail instead of blocking
    // the test.
    return seen ? json::parse(record.msg) : json();
  }
  testsupport::SimControl sim_;
  std::string device_;
  int64_t since_ = 0;
};

TEST_F(GatewayExportsSim, RequestsReachTheGatewayAndTheRemoteShellBodyDeciphers) {
  Lines lines;
  ASSERT_EQ(testsupport::InitRegistered(Config("server")), 1);
  auto records = sim_.Records();
  // Starts after everything recorded so far, so earlier traffic cannot satisfy a later check.
  since_ = records.empty() ? 0 : records.back().seq;
  EXPECT_EQ(KELO_requestPermission("gw_sim_1", 1), 1);
  // The whole object is compared, so an additional field would fail as well.
  EXPECT_EQ(Sent("kelo/gw_sim_1", 5), json({{"type", 5}, {"permission", 1}}));
  EXPECT_EQ(KELO_fieldDeviceEncodeConfig("gw_sim_1", 12, "{\"bitrate\":800}"), 1);
  // A stream's encoder configuration goes to a topic of its own, the gateway's name followed by
  // the stream number.
  EXPECT_EQ(Sent("kelo/gw_sim_1_12", 7)["stream_id"], 12);
  EXPECT_EQ(KELO_reinitRtc("gw_sim_1", 3, "{\"fec\":1}"), 0);
  // The body is the caller's JSON text carried as a string, not as a nested object.
  EXPECT_EQ(Sent("kelo/gw_sim_1", 0)["body"], "{\"fec\":1}");
  // Ten bytes of configuration: 256 enciphered bytes, 344 characters of base64.
  std::unique_ptr<char[]> config(new char[11]);
  // Eleven bytes are the ten characters plus the terminating zero, which KELO_remoteSSH needs
  // because it receives no length.
  std::memcpy(config.get(), "user=root1", 11);
  KELO_remoteSSH("gw_sim_1", 3, config.get());
  const json ssh = Sent("kelo/gw_sim_1", 1);
  // This must come before the lookup below: ssh is const, and a missing key cannot be added to a
  // const value.
  ASSERT_TRUE(ssh.is_object());
  const std::string body = ssh["body"];
  // 256 bytes make 85 full groups of three and one byte over, so 86 groups of four characters:
  // 344.
  EXPECT_EQ(body.size(), 344u);
  std::array<uint8_t, 32> key{};
  ASSERT_TRUE(RemoteShellKey(&key));
  std::string hex;
  for (uint8_t b : key) {
    char two[3];
    // Two digits and the terminating zero fill the buffer; 32 key bytes give the 64 hex digits
    // that AES-256 takes.
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  testsupport::TempDir dir;
  const std::string in = dir.path() + "/body.b64", out = dir.path() + "/body.bin";
  FILE* f = std::fopen(in.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(body.c_str(), f);
  std::fclose(f);
  // The -A option is needed because the base64 text is a single long line. With -nopad the filler
  // stays in the output, where it can be checked, and 256 bytes are exactly 16 cipher blocks.
  const std::string command =
      "openssl enc -d -aes-256-ecb -nopad -a -A -K " + hex + " -in '" + in + "' -out '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string plain;
  // If the file cannot be opened, plain stays empty and the size check fails. The buffer is larger
  // than 256 bytes so that too long a result is noticed rather than cut to fit.
  if (FILE* p = std::fopen(out.c_str(), "rb")) {
    char buffer[512];
    size_t n = std::fread(buffer, 1, sizeof(buffer), p);
    plain.assign(buffer, n);
    std::fclose(p);
  }
  ASSERT_EQ(plain.size(), 256u);
  EXPECT_EQ(plain.substr(0, 10), "user=root1");
  // The ten characters are followed by zeros up to the full 256 bytes, hence 246.
  EXPECT_EQ(plain.substr(10), std::string(246, '\0'));
  // The line names the configuration's length, never the text.
  bool line_seen = false;
  for (const std::string& line : lines.Take()) {
    EXPECT_EQ(line.find("user=root1"), std::string::npos) << line;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The value after ret= is left open.
    if (line.rfind(
            "1 Module[Connect] : [CALL]KELO_remoteSSH, gwid=gw_sim_1, streams_id=3, config_len=10, ret=",
            0) == 0)
      line_seen = true;
  }
  EXPECT_TRUE(line_seen);
  EXPECT_EQ(KELO_remoteSSH("gw_sim_1", 3, nullptr), kNull);
}

TEST_F(GatewayExportsSim, ExtensionRenderAnswersByModeAndTheThresholdPairGoesWithItsManager) {
  auto threshold = [](void*, const char*, uint32_t) {};
  // Before initialisation: nothing to store in.
  KELO_registerOnDataChannelSendThreshold(this, threshold);
  // Without a manager even window 0 is answered with the not-initialised code.
  EXPECT_EQ(KELO_addExtensionRenderContent(0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), kNotInit);
  EXPECT_EQ(KELO_modifyExtensionRenderContent(0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), kNotInit);
  EXPECT_EQ(KELO_remoteSSH("gw", 0, "x"), kNotInit);
  // This function returns nothing; the check is that it comes back without a manager to work on.
  KELO_deleteExtendionRenderContent(0, 0);

  ASSERT_EQ(testsupport::InitRegistered(Config("p2p")), 1);
  // The pair registered before initialisation was not kept for the manager created afterwards.
  EXPECT_EQ(CurrentManager()->dc_send_threshold_cb.fn, nullptr);
  struct Slot {
    int conn_fd;
    int result;
  };
  // The first and last of the four windows are accepted; one past the end and a negative number
  // are refused, with the same code as a missing manager.
  for (const Slot& s : {Slot{0, 0}, Slot{3, 0}, Slot{4, kNotInit}, Slot{-1, kNotInit}}) {
    EXPECT_EQ(KELO_addExtensionRenderContent(s.conn_fd, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), s.result)
        << s.conn_fd;
    EXPECT_EQ(KELO_modifyExtensionRenderContent(s.conn_fd, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              s.result)
        << s.conn_fd;
  }
  KELO_deleteExtendionRenderContent(0, 0);
  KELO_registerOnDataChannelSendThreshold(this, threshold);
  EXPECT_NE(CurrentManager()->dc_send_threshold_cb.fn, nullptr);
  // The pair is set on the p2p manager at this point, so the null check after the next
  // initialisation shows that it went with that manager.
  KELO_destroy();

  ASSERT_EQ(testsupport::InitRegistered(Config("server")), 1);
  EXPECT_EQ(CurrentManager()->dc_send_threshold_cb.fn, nullptr);
  // In server mode window numbers that p2p accepts are refused as well, so the answer here depends
  // on the mode and not on the range.
  EXPECT_EQ(KELO_addExtensionRenderContent(0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), kNotInit);
  EXPECT_EQ(KELO_modifyExtensionRenderContent(1, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), kNotInit);
}

TEST(GatewayExports, HiddenFunctionsAreNotExported) {
  std::string symbols;
  // The library path is a string macro joined to the command at compile time. Only dynamic symbols
  // the library itself defines are listed, so names it imports do not count.
  if (FILE* pipe = popen("nm -D --defined-only '" KELO_REMOTE_LIBRARY "'", "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) symbols.append(buffer, n);
    pclose(pipe);
  }
  // Guards the checks below: if nm failed, the text would be empty and every absent name would
  // seem correct. The space and the newline make this match a whole name.
  ASSERT_NE(symbols.find(" KELO_diagRequest\n"), std::string::npos) << "nm gave no exports";
  for (const char* name :
       {"KELO_addExtensionRenderContent", "KELO_modifyExtensionRenderContent",
        "KELO_deleteExtendionRenderContent", "KELO_registerOnDataChannelSendThreshold", "KELO_remoteSSH"}) {
    // Here the bare name is searched, so a longer symbol that contains it, such as a mangled C++
    // one, fails too.
    EXPECT_EQ(symbols.find(name), std::string::npos) << name;
  }
}

}  // namespace
