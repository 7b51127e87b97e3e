// RTC configuration replies that nobody asked for, through the testbed's broker: anyone on the
// broker can send them with the service's name, each naming another room. The manager keeps none
// of them (the heap stays where it was), warns once and counts, and still takes the reply for the
// room it asked for.
#include <chrono>
#include <future>
#include <thread>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "heap_usage.h"
#include "log_site_clock.h"
#include "manager_core_fixture.h"
#include "sanitizer.h"
#include "temp_dir.h"
#include "testbed_env.h"

namespace mctest {
namespace {

using json = nlohmann::ordered_json;  // members in the order written, as the log lines quote them

constexpr int kUnaskedReplies = 20000;
constexpr int kBatchSize = 500;
constexpr size_t kLumoBytes = 4096;
constexpr size_t kHeapGrowthLimit = 2u * 1024 * 1024;
constexpr char kDropped[] = "Module[kelo] : StoreRtcConfigReply, reply for a room not asked for dropped";

// One envelope of type 20 from "server" to device, on one line.
std::string ReplyLine(const std::string& device, const std::string& room, const std::string& lumo) {
  const json reply = {
      {"roomId", room}, {"code", 0}, {"signalings", {"ws://127.0.0.1:7020/"}}, {"lumoData", lumo}};
  return json{{"target", device}, {"source", "server"}, {"type", 20}, {"msg", reply.dump()}}.dump();
}

// Publishes every line of a file as one message on topic, with one client; true when it ended well.
bool PublishLines(int port, const std::string& topic, const std::string& file) {
  testsupport::ChildProcess pub({"sh", "-c",
                                 "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t '" +
                                     topic + "' -l < '" + file + "'"});
  if (!pub.started()) return false;
  pub.WaitOutputEnd(testsupport::Scaled(std::chrono::seconds(60)));
  return pub.KillAndWait(0) == 0;
}

class RtcConfigFlood : public ManagerCoreTest {
 protected:
  // RTC configuration requests this device sent to the service.
  size_t Requests() const {
    size_t n = 0;
    for (const SimRecord& r : sim_.Records(since_, 19))
      if (r.source == device_) ++n;
    return n;
  }
};

TEST_F(RtcConfigFlood, UnaskedRepliesAreDroppedAndTheAskedOneIsTaken) {
  const int port = testsupport::TestbedPort("KELO_MQTT_PORT");
  ASSERT_GT(port, 0) << "no broker in the testbed";
  // The service stays silent: the only reply for the asked room is the one this test sends last.
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"rtc\":{\"mode\":\"silent\"}}"));
  const std::string asked = "room-asked";
  auto requested = [&] {
    for (const SimRecord& r : sim_.Records(since_, 19))
      if (r.source == device_ && r.msg.find(asked) != std::string::npos) return true;
    return false;
  };
  auto waiter = std::async(std::launch::async, [&] {
    RtcConfigStatus status = kDefault;
    manager_->GetRtcConfig(asked, &status);
    return status;
  });
  ASSERT_TRUE(testsupport::WaitUntil(requested, 10s, 20ms)) << "no request";
  const size_t heap_before = testsupport::HeapInUseBytes();

  // The broker drops what a subscriber has not taken when a thousand messages wait for it: the
  // replies go in batches, each followed by a reply that names no room, whose line marks the batch
  // as handled.
  testsupport::TempDir dir;
  const std::string lumo(kLumoBytes, 'L');
  testsupport::ScopedLogSiteClock clock;
  for (int batch = 0; batch * kBatchSize < kUnaskedReplies; ++batch) {
    std::string lines;
    for (int i = batch * kBatchSize; i < (batch + 1) * kBatchSize; ++i)
      lines += ReplyLine(device_, "flood-" + std::to_string(i), lumo) + "\n";
    const std::string marker = "{\"code\":-7,\"batch\":" + std::to_string(batch) + "}";
    lines += json{{"target", device_}, {"source", "server"}, {"type", 20}, {"msg", marker}}.dump() + "\n";
    const std::string file = dir.File("batch-" + std::to_string(batch));
    ASSERT_TRUE(testsupport::WriteWholeFile(file, lines));
    // The marker's line comes from a limited site: the limit's clock is moved on before each batch,
    // so that each marker's line is written.
    clock.Refill();
    ASSERT_TRUE(PublishLines(port, "kelo/" + device_, file)) << "batch " << batch;
    ASSERT_TRUE(log_.WaitFor("Module[kelo] : rtc config reply:" + marker, 30s)) << "batch " << batch;
  }
  FromGateway(
      20,
      json{{"roomId", asked}, {"code", 0}, {"signalings", {"ws://127.0.0.1:7020/"}}, {"lumoData", "ld-asked"}}
          .dump(),
      "server");
  ASSERT_TRUE(log_.WaitFor("Module[kelo] : rtc config reply:{\"roomId\":\"" + asked + "\"", 30s))
      << "the asked room's reply never came through";
  waiter.get();
  const size_t heap_after = testsupport::HeapInUseBytes();
  std::cout << "heap " << heap_before / 1e6 << " MB before, " << heap_after / 1e6 << " MB after "
            << kUnaskedReplies << " unasked replies" << std::endl;
  if (!testsupport::UnderSanitizer()) {  // the sanitizers' allocators keep their own books
    EXPECT_LE(heap_after, heap_before + kHeapGrowthLimit);
  }

  // The warning's site writes at most a burst of lines each time the limit fills again (once a
  // batch here), whatever the flood.
  const size_t warnings = log_.Count(kDropped);
  const size_t batches = static_cast<size_t>((kUnaskedReplies + kBatchSize - 1) / kBatchSize);
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, batches * logtext::SiteLimit::kBurst);
  EXPECT_EQ(log_.Count("Module[kelo] : rtc config reply:{\"roomId\":\"flood-"), 0u);

  // The asked room's reply was kept: it answers at once, without another request.
  const size_t requests = Requests();
  RtcConfigStatus status = kDefault;
  RtcRoomConfig config = manager_->GetRtcConfig(asked, &status);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(config.signalings, (std::vector<std::string>{"ws://127.0.0.1:7020/"}));
  EXPECT_EQ(config.lumo_data, "ld-asked");
  EXPECT_EQ(Requests(), requests);
  // A room of the flood is not cached: asking for it sends a request.
  manager_->GetRtcConfig("flood-7", &status);
  EXPECT_EQ(status, kTimeout);
  EXPECT_EQ(Requests(), requests + 1);
}

}  // namespace
}  // namespace mctest
