// Connection supervision of the signal client on a broker of its own that the test stops and
// restarts: lost and regained states, one 15-second reconnection task, fresh registrations.
#include <regex>

#include "signal_client_fixture.h"

namespace sctest {
namespace {

// The simulator of the private testbed answers again once it is back on the broker.
bool WaitSimOnBroker(const testsupport::SimControl& sim, std::chrono::milliseconds timeout) {
  return testsupport::WaitUntil(
      [&] {
        std::string body;
        return sim.Get("/health", &body) == 200 && body.find("\"mqtt\":true") != std::string::npos;
      },
      timeout, 50ms);
}

std::size_t Registrations(const testsupport::SimControl& sim, const std::string& device) {
  std::size_t n = 0;
  for (const auto& r : sim.Records(0, 1))
    if (r.source == device) ++n;
  return n;
}

bool WaitRegistrations(const testsupport::SimControl& sim, const std::string& device, std::size_t count,
                       std::chrono::milliseconds timeout) {
  return testsupport::WaitUntil([&] { return Registrations(sim, device) >= count; }, timeout, 50ms);
}

// The id at the end of the last line that starts with prefix; -2 when there is none.
int LastId(const TimedLog& log, const std::string& prefix) {
  auto lines = log.Starting(prefix);
  if (lines.empty()) return -2;
  return std::stoi(lines.back().text.substr(prefix.size()));
}

TEST(SignalClientSupervision, LossRaisesState1WithOneRepeatTaskAndReconnectionRegistersAgain) {
  testsupport::PrivateTestbed bed("mosquitto,sim");
  ASSERT_TRUE(bed.ok());
  testsupport::SimControl sim(bed.Port("KELO_SIM_CONTROL_PORT"));
  ASSERT_TRUE(WaitSimOnBroker(sim, 10s));
  TimedLog log;
  StateRecorder states;
  auto manager = std::make_shared<ManagerStandIn>();
  auto thread = std::make_shared<KeloThread>("kelo_globle");
  const std::string device = UniqueDeviceId("watch");
  auto client = std::make_shared<KeloSignalClient>(
      thread, std::vector<std::string>{LocalServer(bed.Port("KELO_MQTT_PORT"))}, 2, device.c_str(), "console",
      0, nullptr, nullptr, nullptr, 0);
  client->SetStateCallback(&states, &StateRecorder::Callback);
  client->SetCallback(std::weak_ptr<KeloSignalClientCallback>(manager));
  ASSERT_EQ(client->StartSync(), 0);
  ASSERT_TRUE(WaitRegistrations(sim, device, 2, 5s));

  const std::string lost_line = "Module[Signal] : mqtt connection lost create repeat task ";
  const std::string removed_line = "Module[Signal] : mqtt connection complete and remove repeat task ";
  const std::string check_line = "Module[Signal] : Check mqtt connection :";

  // A short outage: the MQTT layer reconnects by itself and the repeat task goes again.
  std::size_t from = states.Entries().size();
  ASSERT_EQ(bed.Command("restart mosquitto --down-ms 1500"), 0);
  ASSERT_TRUE(states.WaitFor(kSignalLost, 10s, from));
  ASSERT_TRUE(states.WaitFor(kSignalConnected, 30s, from));
  EXPECT_EQ(log.Count(lost_line), 1u);
  const int first_task = LastId(log, lost_line);
  EXPECT_GT(first_task, 0);
  ASSERT_TRUE(log.WaitFor(removed_line + std::to_string(first_task), 5s));
  EXPECT_TRUE(WaitRegistrations(sim, device, 3, 10s)) << "no registration after the reconnection";
  EXPECT_EQ(log.Count(check_line), 0u);

  // A long outage: the repeat task checks every 15 s and reconnects once the broker is back.
  from = states.Entries().size();
  const std::size_t regs_before = Registrations(sim, device);
  ASSERT_EQ(bed.Command("stop mosquitto"), 0);
  ASSERT_TRUE(states.WaitFor(kSignalLost, 10s, from));
  const auto lost_at = Clock::now();
  // The line is written beside the state report, not before it: a loaded run reads the log first.
  testsupport::WaitUntil([&] { return log.Count(lost_line) >= 2; }, 5s);
  EXPECT_EQ(log.Count(lost_line), 2u);
  const int second_task = LastId(log, lost_line);
  EXPECT_GT(second_task, 0);
  ASSERT_TRUE(log.WaitFor(check_line, 25s));
  ASSERT_TRUE(log.WaitFor("Module[Signal] : Check mqtt connection reset", 10s));
  const auto first_check = log.Starting(check_line).front();
  EXPECT_EQ(first_check.text, check_line + "0");
  EXPECT_GE(first_check.at - lost_at, 13s);
  EXPECT_LT(first_check.at - lost_at, 25s);

  ASSERT_EQ(bed.Command("start mosquitto"), 0);
  ASSERT_TRUE(WaitSimOnBroker(sim, 10s));
  ASSERT_TRUE(states.WaitFor(kSignalConnected, 30s, from));
  const auto back_at = Clock::now();
  EXPECT_TRUE(log.WaitFor(removed_line + std::to_string(second_task), 5s));
  EXPECT_TRUE(WaitRegistrations(sim, device, regs_before + 1, 10s))
      << "no registration after the reconnection";
  EXPECT_TRUE(manager->Messages().empty());

  // Removed: no further check comes within a full period.
  const std::size_t checks = log.Count(check_line);
  std::this_thread::sleep_for(16s);  // on purpose: a full period for a check that must not come
  EXPECT_EQ(log.Count(check_line), checks);
  auto check_lines = log.Starting(check_line);
  EXPECT_LE(check_lines.size(), 2u);  // one task: one check per period during the outage
  for (std::size_t i = 1; i < check_lines.size(); ++i)
    EXPECT_GE(check_lines[i].at - check_lines[i - 1].at, 13s);
  EXPECT_LT(check_lines.back().at, back_at + 1s);

  auto entries = states.Entries();
  EXPECT_EQ(std::count_if(entries.begin() + from, entries.end(),
                          [](const StateEntry& e) { return e.state == kSignalLost; }),
            1);
  EXPECT_EQ(client->Stop(), 0);
}

}  // namespace
}  // namespace sctest
