// Status, session, statistics and event reports of the signal client as the service simulator
// receives them: keys in order, values, and the report-upload switch.
#include <chrono>
#include <list>

#include "common/log_site_limit.h"
#include "signal_client_fixture.h"
#include "site_limit.h"

namespace sctest {
namespace {

// The service's clock in the registration reply: report times are this plus the seconds since.
constexpr int64_t kServiceSeconds = 2000000000;

// Every report starts with these four keys. Tests compare a report's whole key list with this one
// plus the report's own keys, so a missing, added or reordered key fails.
const std::vector<std::string> kHeader = {"DeviceID", "Timestamp", "DeviceType", "Ver"};

// The first list comes by value, so appending to it leaves kHeader and the other shared lists as
// they were.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The tests share one pattern: take LastSeq() before acting, call the client, then let Next() wait
// for the records that follow that seq. Records from the registration in SetUp therefore stay out
// of the counts.
class SignalClientReports : public SignalClientTest {
 protected:
  std::string DeviceTag() const override { return "report"; }
  void SetUp() override {
    SignalClientTest::SetUp();
    // The reply has to be scripted before StartRegistered(), because the client takes its report
    // clock from it; with another timestamp the bounds in ExpectHeader would not hold. If
    // scripting fails, the assertion leaves SetUp and the test body does not run.
    ASSERT_TRUE(sim_.ScriptFor(device_, R"({"registration":{"timestamp":2000000000}})"));
    StartRegistered();
  }
  // Waits for the next `count` records of a type from this device after seq `since`, parsed.
  std::vector<ordered_json> Next(int type, std::size_t count, int64_t since) {
    // The wait lasts up to 10 s. The number of records is not checked here, so callers assert the
    // size before they index the result.
    auto records = WaitFromDevice(type, count, 10s, since);
    std::vector<ordered_json> out;
    for (const auto& r : records) {
      EXPECT_EQ(r.target, "server");
      out.push_back(ParseOrdered(r.msg));
    }
    return out;
  }
  void ExpectHeader(const ordered_json& report) {
    EXPECT_EQ(report["DeviceID"], device_);
    EXPECT_EQ(report["DeviceType"], "controller");
    EXPECT_EQ(report["Ver"], "2.4");
    // Timestamps are in milliseconds while the scripted time is in seconds: 2000000000 s gives an
    // accepted range from 1999999999000 up to, but not including, 2000000120000. One second of
    // slack below and two minutes above leave room for rounding and a slow run.
    const int64_t ts = report["Timestamp"].get<int64_t>();
    EXPECT_GE(ts, kServiceSeconds * 1000 - 1000);
    EXPECT_LT(ts, kServiceSeconds * 1000 + 120000);
  }
};

TEST_F(SignalClientReports, StatusReportsCarryTheHeaderAndTheStatus) {
  const int64_t since = LastSeq();
  for (const char* status : {"ready", "connecting", "connected"}) client_->ReportStatus(status);
  auto reports = Next(3, 3, since);
  ASSERT_EQ(reports.size(), 3u);
  const char* expected[] = {"ready", "connecting", "connected"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Keys(reports[i]), Join(kHeader, {"Status"}));
    ExpectHeader(reports[i]);
    EXPECT_EQ(reports[i]["Status"], expected[i]);
  }
}

// The start time is stored by UpdateConnected under the session id, reported again by the first
// UpdateDisconnect and used up by it. The second disconnect of the same session still sends a
// report, but with stime 0 and a log line.
TEST_F(SignalClientReports, ConnectAndDisconnectOfASessionShareItsStartTime) {
  const int64_t since = LastSeq();
  client_->UpdateConnected("s", "room-1", 5, 640, 480, "server");  // too short: nothing
  client_->UpdateConnected("sess-3", "room-1", 1234, 1280, 720, "server");
  std::this_thread::sleep_for(20ms);  // on purpose: the session lasts
  client_->UpdateDisconnect("sess-3", "room-1", 1280, 720, "server");
  client_->UpdateDisconnect("sess-3", "room-1", 1280, 720, "server");
  client_->UpdateDisconnect("s", "room-1", 1280, 720, "server");  // too short: nothing
  // The status report is sent last as a marker. Once it has arrived, the session reports made
  // before it are expected to be there too, so finding exactly three also shows that the calls
  // with the one-letter id sent nothing.
  client_->ReportStatus("connected");
  ASSERT_EQ(Next(3, 1, since).size(), 1u);
  auto reports = Next(9, 3, since);
  ASSERT_EQ(reports.size(), 3u);

  const ordered_json& up = reports[0];
  EXPECT_EQ(Keys(up), Join(kHeader, {"MediaInfo"}));
  ExpectHeader(up);
  const ordered_json& info = up["MediaInfo"];
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"SessionId", "RoomId", "SdkMode", "Type", "ftt", "stime",
                                                  "width", "height", "TargetId"}));
  EXPECT_EQ(info["SessionId"], "sess-3");
  EXPECT_EQ(info["RoomId"], "room-1");
  EXPECT_EQ(info["SdkMode"], "server");
  EXPECT_EQ(info["Type"], 0);
  EXPECT_EQ(info["ftt"], 1234);
  // The start time is the connect report's own timestamp, on the service's clock, not a separate
  // reading of the time.
  EXPECT_EQ(info["stime"], up["Timestamp"]);
  EXPECT_EQ(info["width"], 1280);
  EXPECT_EQ(info["height"], 720);
  EXPECT_EQ(info["TargetId"], ordered_json::array({"room-1"}));

  for (int i = 1; i < 3; ++i) {
    const ordered_json& down = reports[i]["MediaInfo"];
    // A disconnect has no ftt and no TargetId, and its stime comes after the height instead of
    // before the width.
    EXPECT_EQ(Keys(down), (std::vector<std::string>{"SessionId", "RoomId", "SdkMode", "Type", "width",
                                                    "height", "stime"}));
    EXPECT_EQ(down["Type"], 1);
  }
  EXPECT_EQ(reports[1]["MediaInfo"]["stime"], info["stime"]);
  // Later than the start, on the service's clock; a registration reply that came in between (the
  // client registers again after every reconnection, which a loaded machine sees) sets that clock
  // anew, to whole seconds, and so may move it back by up to a second.
  EXPECT_GT(reports[1]["Timestamp"].get<int64_t>() + 1000, info["stime"].get<int64_t>());
  EXPECT_EQ(reports[2]["MediaInfo"]["stime"], 0);
  EXPECT_EQ(log_.Count("Module[kelo] : session stime not found update disconnected channelId: room-1"), 1u);
  // UpdateConnected was called twice and UpdateDisconnect three times; the calls with the short id
  // return before they log, which leaves one and two lines.
  EXPECT_EQ(log_.Count("Module[kelo] : UpdateConnected {"), 1u);
  EXPECT_EQ(log_.Count("Module[kelo] : UpdateDisconnect {"), 2u);
}

// Peers' events reach the report from the periodic flush, a task of the library's own pace: the
// report's line and the line of each event are limited all the same, however many events came.
TEST_F(SignalClientReports, EventLinesAreLimitedWhenAPeriodicTaskSendsThem) {
  SetLogSiteClock(nullptr);  // the limit as in a session: the fixture lifts it
  FlushLogSites();
  std::list<EventInfo> events;
  // One call carries 300 events, far more lines than the limit lets through. The code is nonzero
  // because an event with code 0 writes no line of its own.
  for (int i = 0; i < 300; ++i) {
    EventInfo event;
    event.Id = 7;
    event.Code = 1;
    event.EventName = "peer-event-" + std::to_string(i);
    event.Msg = std::string(200, 'm');
    events.push_back(event);
  }
  {
    // The object lives only for this block, so the periodic pace covers the UpdateEvent call and
    // not the flush and the counting that follow.
    const OwnLogPace periodic(true);
    client_->UpdateEvent(events, "server");
  }
  EXPECT_LE(log_.Count("Module[Event] : Event ID: 7"), logtext::SiteLimit::kBurst);
  // The ones held back are told at the end.
  FlushLogSites();
  size_t told = 0;
  // Each comparison adds 0 or 1, so this counts the summary lines naming the client's source file.
  // At least one must exist, or lines would have been dropped without a trace.
  for (const LogEntry& e : log_.Lines())
    told += e.text.find(" held back at kelo_signal_client_reports.cpp:") != std::string::npos;
  EXPECT_GE(told, 1u);
}

// Session ids are the gateways' own: a gateway that names new ones without end makes the client
// forget the oldest start times (with one counted warning), never keep them all.
TEST_F(SignalClientReports, SessionStartTimesAreKeptForTheNewestSessionsOnly) {
  SetLogSiteClock(nullptr);   // the warning's site limited as in a session: the fixture lifts the limit
  constexpr int kKept = 256;  // one session per window at most
  // 256 + 44 = 300 sessions, so the last 44 calls each push out one older start time.
  constexpr int kSessions = kKept + 44;
  for (int i = 0; i < kSessions; ++i)
    client_->UpdateConnected("sess-" + std::to_string(i), "room-" + std::to_string(i), 1, 2, 3, "server");
  const std::string warning = "Module[kelo] : UpdateConnected, " + std::to_string(kKept) +
                              " session start times kept, the oldest forgotten";
  EXPECT_GE(log_.Count(warning), 1u);
  // A warning at each power of two up to 44 falls on the 1st, 2nd, 4th, 8th, 16th and 32nd, which
  // makes six at most.
  EXPECT_LE(log_.Count(warning), 6u);  // the 1st, 2nd, 4th ... of 44
  // The oldest 44 are gone, the newest 256 kept.
  for (int i : {0, kSessions - kKept - 1, kSessions - kKept, kSessions - 1})
    client_->UpdateDisconnect("sess-" + std::to_string(i), "room-" + std::to_string(i), 2, 3, "server");
  // Sessions 0 and 43 are the first and last forgotten, 44 and 299 the first and last kept, so a
  // limit that is off by one shows. None of these room names is the beginning of another, so a
  // search for one cannot match another's line.
  for (int i : {0, kSessions - kKept - 1})
    EXPECT_TRUE(log_.Has("Module[kelo] : session stime not found update disconnected channelId: room-" +
                         std::to_string(i)))
        << i;
  for (int i : {kSessions - kKept, kSessions - 1})
    EXPECT_FALSE(log_.Has("Module[kelo] : session stime not found update disconnected channelId: room-" +
                          std::to_string(i)))
        << i;
}

// The figures mostly differ from each other so that swapped fields show up. The arrays are filled
// to capacity whatever `samples` says; the report must cut them to that length itself.
MediaInfo SampleInfo(int samples) {
  MediaInfo m;
  m.k100 = 1.25;
  m.kn100 = 3;
  m.k150 = 0.5;
  m.kn150 = 1;
  m.crtt = 40;
  m.samples = samples;
  m.audio_receive = 1;
  // Five billion does not fit in 32 bits, so a narrowing anywhere on the way to the report would
  // change the value.
  m.frame_count = 5000000000ULL;
  m.iframe_num = 12;
  m.iframe_req_num = 2;
  m.in_room_succ_num = 1;
  m.in_room_fail_num = 2;
  m.start_pull_num = 3;
  m.ice_timeout_num = 4;
  m.stop_pull_num = 5;
  m.leave_room_num = 6;
  for (int i = 0; i < kMediaInfoSampleCapacity; ++i) {
    m.fps[i] = 30 + i;
    m.bps[i] = 1000 + i;
    m.total_delay[i] = 100 + i;
    m.lag150_duration[i] = 7000 + i;
  }
  return m;
}

// Each row runs the same steps with its own LastSeq(). The first has a known session and no jitter
// data; the second has no stored start time, a shorter sample count and three jitter samples.
TEST_F(SignalClientReports, StatesReportsListEveryFigureInOrder) {
  // These keys are present in both rows. The optional jitter and nack go after them, and mem_used
  // and cpu_used close the list.
  const std::vector<std::string> head = {"InitTs",
                                         "StreamId",
                                         "SessionId",
                                         "RoomId",
                                         "SdkMode",
                                         "Type",
                                         "interval",
                                         "width",
                                         "height",
                                         "stime",
                                         "k100",
                                         "kn100",
                                         "k150",
                                         "kn150",
                                         "crtt",
                                         "frame_count",
                                         "iframe_num",
                                         "iframe_req_num",
                                         "stuck_count",
                                         "stuck_time",
                                         "in_room_succ_num",
                                         "in_room_fail_num",
                                         "errorcode_num",
                                         "start_pull_num",
                                         "ice_timeout_num",
                                         "stop_pull_num",
                                         "leave_room_num",
                                         "audio_receive",
                                         "total_delay",
                                         "decode_cost",
                                         "render_cost",
                                         "fps",
                                         "bps",
                                         "latency",
                                         "rtt",
                                         "lost",
                                         "stun",
                                         "frame_delta",
                                         "max_frame_delta",
                                         "lag100_duration",
                                         "lag150_duration"};
  struct Row {
    const char* session;
    bool connected;  // UpdateConnected first
    int samples;
    int jitter_count;
    // The expected StreamId, which follows from the session id: "sess-7" gives 7, and "sess-a",
    // with no number in it, gives 0.
    int stream_id;
  };
  const Row rows[] = {
      {"sess-7", true, 30, 0, 7},
      {"sess-a", false, 7, 3, 0},
  };
  // InitTs is checked against the local wall clock, not the service's. It must not be later than
  // this moment although the reports are sent afterwards, so it is a start time fixed earlier and
  // not the time of the report.
  const int64_t before = WallClockMs();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    const int64_t since = LastSeq();
    if (row.connected) client_->UpdateConnected(row.session, "room-1", 10, 1280, 720, "server2");
    JitterNackSamples net;
    net.count = row.jitter_count;
    // All slots are filled while count is 0 or 3, so values past the count would be noticed in the
    // report. The unreported array has no key there at all.
    for (int i = 0; i < kMediaInfoSampleCapacity; ++i) {
      net.jitter[i] = 10 + i;
      net.unreported[i] = -1;
      net.nack[i] = 20 + i;
    }
    client_->UpdateStates(row.session, SampleInfo(row.samples), net, 1280, 720, "room-1", "server2");
    client_->UpdateStates("x", SampleInfo(row.samples), net, 1280, 720, "room-1", "server2");  // too short
    client_->ReportStatus("connected");
    ASSERT_EQ(Next(3, 1, since).size(), 1u);
    // A connected row gives its connect report first and then the states report, so the last one
    // is the one to examine in both cases.
    auto reports = Next(9, row.connected ? 2 : 1, since);
    ASSERT_EQ(reports.size(), row.connected ? 2u : 1u);
    const ordered_json& report = reports.back();
    EXPECT_EQ(Keys(report), Join(kHeader, {"MediaInfo"}));
    ExpectHeader(report);
    const ordered_json& m = report["MediaInfo"];
    std::vector<std::string> keys = head;
    if (row.jitter_count > 0) keys = Join(keys, {"jitter", "nack"});
    keys = Join(keys, {"mem_used", "cpu_used"});
    EXPECT_EQ(Keys(m), keys);
    EXPECT_GE(m["InitTs"].get<int64_t>(), before - 60000);
    EXPECT_LE(m["InitTs"].get<int64_t>(), before);
    EXPECT_EQ(m["StreamId"], row.stream_id);
    EXPECT_EQ(m["SdkMode"], "server2");
    EXPECT_EQ(m["Type"], 2);
    // Each sample stands for two units of the interval: 30 samples give 60, 7 give 14.
    EXPECT_EQ(m["interval"], 2 * row.samples);
    if (row.connected) {
      // The states report repeats the stime that the connect report announced; reading it does not
      // use it up in the way a disconnect does.
      EXPECT_EQ(m["stime"], reports[0]["MediaInfo"]["stime"]);
    } else {
      EXPECT_EQ(m["stime"], 0);
      EXPECT_TRUE(log_.Has("Module[kelo] : session stime not found updatestates room Id: room-1"));
    }
    EXPECT_EQ(m["k100"], 1.25);
    EXPECT_EQ(m["kn150"], 1);
    EXPECT_EQ(m["frame_count"], 5000000000ULL);
    EXPECT_EQ(m["errorcode_num"], 1);
    EXPECT_EQ(m["leave_room_num"], 6);
    EXPECT_EQ(m["audio_receive"], 1);
    ASSERT_EQ(m["fps"].size(), static_cast<std::size_t>(row.samples));
    // The last entry shows where the array was cut: 59 for 30 samples, 36 for 7.
    EXPECT_EQ(m["fps"][row.samples - 1], 30 + row.samples - 1);
    EXPECT_EQ(m["lag150_duration"][0], 7000);
    // SampleInfo does not fill rtt, yet its array has one entry per sample like the others.
    EXPECT_EQ(m["rtt"].size(), static_cast<std::size_t>(row.samples));
    if (row.jitter_count > 0) {
      EXPECT_EQ(m["jitter"], ordered_json::array({10, 11, 12}));
      EXPECT_EQ(m["nack"], ordered_json::array({20, 21, 22}));
    }
    EXPECT_TRUE(m["mem_used"].is_number());
    EXPECT_GT(m["mem_used"].get<double>(), 0.0);
    EXPECT_TRUE(m["cpu_used"].is_number());
  }
  EXPECT_TRUE(log_.Has("Module[Status] : update lag info : 100ms [1.25],  150ms [0.5]"));
  // UpdateStates ran four times, but the two calls with id "x" return before the log line.
  EXPECT_EQ(log_.Count("Module[Status] : UpdateStates {"), 2u);
}

// Seq and InitTs are left alone because UpdateEvent fills them in. Stime is set even without a
// session, which lets the test see that it is then left out of the report.
EventInfo MakeEvent(int id, int code, int level, const std::string& session) {
  EventInfo e;
  e.Id = id;
  e.Time = 1700000000123;
  e.Code = code;
  e.Msg = "msg " + std::to_string(id);
  e.EventName = "name" + std::to_string(id);
  e.EventLevel = level;
  e.Gwid = "gw_sim_1";
  e.streamId = 2;
  e.SessionId = session;
  e.Stime = 99;
  e.Attr = "{}";
  return e;
}

TEST_F(SignalClientReports, EventsAreNumberedAcrossCallsWithTheirLevelNames) {
  const int64_t since = LastSeq();
  // The levels cover both ends of the names, 0 and 4, one in between and 9, which is out of range
  // and must be reported as Trace.
  std::list<EventInfo> first = {MakeEvent(107001, 0, 0, ""), MakeEvent(105400, -3, 4, "sess-1")};
  std::list<EventInfo> second = {MakeEvent(106004, 0, 9, ""), MakeEvent(106002, 0, 3, "")};
  std::list<EventInfo> empty;
  client_->UpdateEvent(first, "p2p");
  client_->UpdateEvent(second, "p2p");
  // An empty list still sends a report, whose Events is an empty array and not null.
  client_->UpdateEvent(empty, "p2p");
  auto reports = Next(9, 3, since);
  ASSERT_EQ(reports.size(), 3u);

  const std::vector<std::string> plain = {"Id",   "Time", "Code", "Msg",    "EventName", "EventLevel",
                                          "Attr", "Seq",  "Gwid", "InitTs", "streamId"};
  const std::vector<std::string> with_session = {"Id",         "Time",  "Code",    "Msg",  "EventName",
                                                 "EventLevel", "Attr",  "Seq",     "Gwid", "InitTs",
                                                 "SessionId",  "Stime", "streamId"};
  std::vector<ordered_json> events;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Keys(reports[i]), Join(kHeader, {"EventInfo"}));
    ExpectHeader(reports[i]);
    const ordered_json& info = reports[i]["EventInfo"];
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"SdkMode", "Type", "Events"}));
    EXPECT_EQ(info["SdkMode"], "p2p");
    EXPECT_EQ(info["Type"], 3);
    // The events of all reports go into one list, since numbering runs on from call to call: the
    // first call gives Seq 0 and 1, the second 2 and 3.
    for (const auto& e : info["Events"]) events.push_back(e);
  }
  EXPECT_TRUE(reports[2]["EventInfo"]["Events"].is_array());
  EXPECT_TRUE(reports[2]["EventInfo"]["Events"].empty());
  ASSERT_EQ(events.size(), 4u);
  const char* levels[] = {"Trace", "Error", "Trace", "Warn"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["Seq"], i);
    EXPECT_EQ(events[i]["EventLevel"], levels[i]);
    // Only the second event has a session id, so only it carries SessionId and Stime.
    EXPECT_EQ(Keys(events[i]), i == 1 ? with_session : plain);
    EXPECT_EQ(events[i]["InitTs"], events[0]["InitTs"]);
    EXPECT_EQ(events[i]["Time"], 1700000000123);
  }
  EXPECT_EQ(events[1]["SessionId"], "sess-1");
  EXPECT_EQ(events[1]["Stime"], 99);
  EXPECT_EQ(events[1]["streamId"], 2);
  // The records themselves carry what was reported.
  EXPECT_EQ(second.back().Seq, 3);
  EXPECT_EQ(first.front().InitTs, events[0]["InitTs"].get<int64_t>());

  EXPECT_EQ(log_.Count("Module[Event] : "), 1u);  // only the failed one
  EXPECT_TRUE(log_.Has(
      "Module[Event] : Event ID: 105400, Code: -3, Name:name105400, Level:Error, message: msg 105400, "
      "attr:{}"));
}

TEST_F(SignalClientReports, WithReportUploadOffReportsAreRefusedButStatusGoes) {
  // The switch sits on the shared logger instance, not on this client.
  SdkLogger::Instance().set_report_upload(false);
  const int64_t since = LastSeq();
  // Report type 9 is refused with -99 at the send itself, while the type 6 message further down
  // returns 0. The switch thus acts on the type and not on sending as a whole.
  EXPECT_EQ(client_->SendMessage("{}", 2, "server", device_.c_str(), 9), -99);
  client_->UpdateConnected("sess-1", "room-1", 1, 2, 3, "server");
  JitterNackSamples net;
  client_->UpdateStates("sess-1", SampleInfo(3), net, 2, 3, "room-1", "server");
  client_->UpdateDisconnect("sess-1", "room-1", 2, 3, "server");
  std::list<EventInfo> events = {MakeEvent(1, 1, 4, "")};
  client_->UpdateEvent(events, "server");
  EXPECT_EQ(client_->SendMessage("{\"type\":1}", 10, "gw_sim_1", device_.c_str(), 6), 0);
  // Sent after everything that must be refused: once it arrives, the empty list of type 9 records
  // at the end means they were not sent, not merely that they are late.
  client_->ReportStatus("ready");
  ASSERT_EQ(Next(3, 1, since).size(), 1u);
  // Other tests running at once write to the same gateway topic: only this device's message counts.
  std::vector<testsupport::SimRecord> gateway;
  for (const testsupport::SimRecord& r : sim_.Records(since, 6)) {
    if (r.source == device_) gateway.push_back(r);
  }
  ASSERT_EQ(gateway.size(), 1u);
  EXPECT_EQ(gateway[0].topic, "kelo/gw_sim_1");
  EXPECT_TRUE(FromDevice(9, since).empty());
}

}  // namespace
}  // namespace sctest
