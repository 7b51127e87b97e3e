// Feeds server events and user lists to the room signalling client: the input is "<event>\n<JSON>", or a
// JSON "data" object for the roster when the first line is empty. Reports go to an observer that only counts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/engine_log.h"
#include "signalling/SignallingClient.h"

// The engine log stays silent here.
namespace strova {
bool logEnabled(int) { return false; }
bool admitRepeated(const char*, int, std::string&) { return false; }
const char* sourceBaseName(const char* path) { return path; }
std::string logFunctionName(const char* prettyFunction) { return prettyFunction; }
void emitLogLine(int, const char*, int, const std::string&, const std::string&, bool) {}
}  // namespace strova

namespace {

class CountingObserver : public strova::SignallingClientMsgObserver {
 public:
  void onCustomMessage(const std::string&, const char*, int) override { ++calls; }
  void onUserJoined(const std::string&, bool) override { ++calls; }
  void onUserLeaved(const std::string&) override { ++calls; }
  void onTrackPublish(const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    ++calls;
  }
  void onTrackUnpublish(const std::string&, const std::string&, const std::string&, bool) override {
    ++calls;
  }
  void onTrackMute(const std::string&, const std::string&, const std::string&, bool) override { ++calls; }
  int onInvite(const std::string&) override { return static_cast<int>(++calls % 3); }
  void onOffer(const std::string&, const std::string&) override { ++calls; }
  void onAnswer(const std::string&, const std::string&) override { ++calls; }
  void onCandidate(const std::string&, const std::string&) override { ++calls; }
  void onDisconnect(const std::string&) override { ++calls; }
  void onSignalingState(int) override { ++calls; }
  int getLocalStreamState() override { return 5; }
  void getTrackInfo(sio::message_ptr) override {}
  void onLocalStreamAnswer(const std::string&) override {}
  void onRemoteStreamAnswer(const std::string&, const std::string&) override {}
  void onIceServer(std::vector<strova::IceServerInfo>) override { ++calls; }
  void onKick(int, const std::string&) override { ++calls; }
  void getStats(sio::message_ptr& stats) override { stats = sio::message::create_object(); }
  void onReload(bool) override {}
  void onDeleteSocketIo(sio::client*) override {}
  bool isLeaved() override { return false; }
  void onEvent(const strova::EngineEvent&) override { ++calls; }
  size_t calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingObserver observer;
  static strova::SignallingClient client("sig", 1, "room", "me", 1, 0, false, "", "v");
  static bool once = [] {
    client.setObserver(&observer);
    return true;
  }();
  (void)once;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string event = newline == std::string::npos ? std::string() : text.substr(0, newline);
  const sio::message_ptr message =
      sio::message::from_json(newline == std::string::npos ? text : text.substr(newline + 1));
  if (event.empty()) {
    client.syncUserInfo(message ? message : sio::message::create_null());
    return 0;
  }
  sio::message_list ack;
  client.onServerEvent(event, message ? message : sio::message::create_null(), true, ack);
  if (ack.size() > 1) __builtin_trap();  // one acknowledgement object at most
  return 0;
}
