// The socket.io client against the testbed's room server (testbed/room_server.js).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

using siotest::json;
using siotest::RoomControl;
using siotest::Session;
using siotest::Unique;
using sio::message;
using sio::message_list;

class SioClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use port_ and ctl_
  // without checking them again.
  void SetUp() override {
    port_ = testsupport::TestbedPort("KELO_ROOM_PORT");
    ASSERT_NE(port_, 0) << "the testbed's room server is not running";
    ctl_ = std::make_unique<RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string TlsUrl(const char* key) const {
    return "https://127.0.0.1:" + std::to_string(testsupport::TestbedPort(key));
  }
  // The server's record of the first event called name from user.
  json FindEvent(const std::string& name, const std::string& user, int timeout_ms = 5000) const {
    // Stays null when no event matches before the timeout, which is why callers assert is_object()
    // before they read fields.
    json found;
    ctl_->WaitRecords(
        [&](const json& r) {
          for (const auto& e : r["events"]) {
            if (e["name"] == name && e["userId"] == user) {
              found = e;
              return true;
            }
          }
          return false;
        },
        timeout_ms);
    return found;
  }

  int port_ = 0;
  std::unique_ptr<RoomControl> ctl_;
};

TEST_F(SioClientTest, JoinRoundTripDeliversTheWholeAcknowledgementInOrder) {
  const std::string room = Unique("room"), user = Unique("user");
  // The script is keyed by this test's room, so it applies to this join. Its reply is an array of
  // two entries, which the client must hand over as two acknowledgement arguments in the same
  // order: code 0 first, then 10003.
  ctl_->Script({{"acks",
                 {{"join@" + room,
                   {{"reply", json::array({{{"code", 0}, {"data", {{"mediaServer", "10.1.1.1"}}}},
                                           {{"code", 10003}, {"msg", "already in room"}}})}}}}}});
  Session s;
  ASSERT_TRUE(s.ConnectAndOpen(Url()));

  auto body = message::create_object();
  body->set("sdkAppId", message::create_int(1400000001));
  body->set("roomId", message::create_string(room));
  body->set("userId", message::create_string(user));
  body->set("invisibility", message::create_bool(false));
  body->set("ratio", message::create_double(0.5));
  message_list ack;
  std::thread::id ack_thread;
  // The callback holds its own reference to the promise, so the promise still exists if the wait
  // below times out and the test returns first.
  auto done = std::make_shared<std::promise<void>>();
  s.sock->emit("join", {body}, [&, done](const message_list& a) {
    ack = a;
    ack_thread = std::this_thread::get_id();
    // Comes last: set_value makes the writes to ack and ack_thread visible to the thread that
    // waits on the future, so neither needs a lock.
    done->set_value();
  });
  ASSERT_EQ(done->get_future().wait_for(testsupport::Scaled(std::chrono::seconds(10))),
            std::future_status::ready);

  ASSERT_EQ(ack.size(), 2u);
  EXPECT_TRUE(ack[0]->get("code")->is_int());
  EXPECT_EQ(ack[0]->get("code")->get_int(), 0);
  EXPECT_EQ(ack[0]->get("data")->get("mediaServer")->get_string(), "10.1.1.1");
  EXPECT_EQ(ack[1]->get("code")->get_int(), 10003);
  EXPECT_EQ(ack[1]->get("msg")->get_string(), "already in room");
  EXPECT_EQ(ack_thread, s.rec.LastThread()) << "acknowledgements run on the network thread";
  EXPECT_NE(ack_thread, std::this_thread::get_id());

  // What the server received: integers stayed integers, the double stayed a double.
  json e = FindEvent("join", user);
  ASSERT_TRUE(e.is_object());
  EXPECT_TRUE(e["ack"].get<bool>());
  const json& got = e["args"][0];
  EXPECT_TRUE(got["sdkAppId"].is_number_integer());
  EXPECT_EQ(got["sdkAppId"], 1400000001);
  EXPECT_TRUE(got["ratio"].is_number_float());
  EXPECT_EQ(got["invisibility"], false);
  // The connection carried only the protocol's own query keys.
  json records = ctl_->Records();
  json conn;
  // The server's records can hold other connections too, so this one is found by the sid of the
  // join event. Without a match conn stays null and the assertion below fails.
  for (const auto& c : records["connections"]) {
    if (c["sid"] == e["sid"]) conn = c;
  }
  ASSERT_TRUE(conn.is_object());
  EXPECT_EQ(conn["query"]["EIO"], "4");
  EXPECT_EQ(conn["query"]["transport"], "websocket");
  EXPECT_EQ(conn["query"].size(), 3u) << conn["query"].dump();  // EIO, transport, t
}

TEST_F(SioClientTest, ServerEventsWithAndWithoutAcknowledgement) {
  const std::string room = Unique("room"), user = Unique("user");
  // Only the test's own "getstats" (a slow run would also meet the room's own, every 3 s).
  ctl_->Script({{"getstats", {{"room", room}, {"period_ms", 0}}}});
  Session s;
  std::mutex mu;
  std::vector<std::string> seen;
  s.sock->on("getstats",
             [&](const std::string& name, const sio::message_ptr& data, bool need_ack, message_list& ack) {
               {
                 // The handler runs on the client's network thread while the test reads seen from
                 // its own, so both sides take mu.
                 std::lock_guard<std::mutex> lock(mu);
                 seen.push_back(name + (need_ack ? " ack " : " noack ") + data->to_json());
               }
               auto reply = message::create_object();
               reply->set("code", message::create_int(0));
               reply->set("message", message::create_string("ok"));
               auto stats = message::create_object();
               stats->set("bitrate", message::create_int(1200));
               stats->set("fps", message::create_double(29.97));
               reply->set("data", stats);
               // What a handler pushes into ack becomes the arguments of its answer. One push here
               // is why the server reports exactly one argument below.
               ack.push_back(reply);
             });
  s.sock->on("kick",
             [&](const std::string& name, const sio::message_ptr& data, bool need_ack, message_list&) {
               std::lock_guard<std::mutex> lock(mu);
               seen.push_back(name + (need_ack ? " ack " : " noack ") + data->to_json());
             });
  ASSERT_TRUE(s.ConnectAndOpen(Url()));
  ASSERT_TRUE(s.Join(room, user));

  // The acknowledgement comes; how soon depends on the machine's load (the server's default wait is 5 s).
  json r = ctl_->Post("/send", {{"event", "getstats"},
                                {"user", user},
                                {"ack", true},
                                {"timeout_ms", 20000},
                                {"args", json::array({{{"q", 1}}})}});
  // One client answers, so acks has one entry. Its args are the list that the handler filled.
  ASSERT_EQ(r["acks"].size(), 1u) << r.dump();
  json args = r["acks"][0]["args"];
  ASSERT_EQ(args.size(), 1u) << r.dump();
  EXPECT_EQ(args[0]["code"], 0);
  EXPECT_EQ(args[0]["data"]["bitrate"], 1200);
  EXPECT_TRUE(args[0]["data"]["fps"].is_number_float());

  r = ctl_->Post(
      "/send", {{"event", "kick"}, {"user", user}, {"args", json::array({{{"code", 3}, {"reason", "x"}}})}});
  EXPECT_EQ(r["sent"], 1);
  // The kick asks for no acknowledgement, so the return of /send does not show that its handler
  // has run. The test has to wait for the second entry.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return seen.size() == 2;
      },
      5s));
  {
    std::lock_guard<std::mutex> lock(mu);
    // The order is fixed: the kick is sent after the answer to getstats has come back, so getstats
    // is entry 0.
    EXPECT_EQ(seen[0], "getstats ack {\"q\":1}");
    EXPECT_EQ(seen[1], "kick noack {\"code\":3,\"reason\":\"x\"}");
  }

  // An event without a handler that asks for an acknowledgement still gets one (an empty list).
  r = ctl_->Post("/send", {{"event", "noSuchHandler"}, {"user", user}, {"ack", true}});
  ASSERT_EQ(r["acks"].size(), 1u) << r.dump();
  EXPECT_EQ(r["acks"][0]["args"], json::array());
}

// The room server names events with text that would start a log line of its own or drive a
// terminal: the client's line about each still is one line, escaped; valid text stays as it is.
TEST_F(SioClientTest, ServerTextCannotForgeLogLines) {
  const std::string room = Unique("room"), user = Unique("user");
  // Declared before the Session and so destroyed after it: the capture covers the client's whole
  // life, including its shutdown.
  siotest::LogCapture log;
  Session s;
  ASSERT_TRUE(s.ConnectAndOpen(Url()));
  ASSERT_TRUE(s.Join(room, user));
  struct Forgery {
    const char* name;
    std::string event;
    std::string logged;
  };
  // The event column holds real control bytes, and the logged column holds raw strings with the
  // escapes spelled out. A newline, one byte in the event name, must appear in the log as the two
  // characters backslash and n; the two-byte ü must come through unchanged.
  const Forgery cases[] = {
      {"a second line", "evil\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE",
       R"(evil\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE)"},
      {"carriage return, terminal codes, DEL", "\r\x1b[2J\x1b[31mred\x7f", R"(\r\x1b[2J\x1b[31mred\x7f)"},
      {"valid UTF-8", "Z\xc3\xbcrich-\xe2\x9c\x93", "Z\xc3\xbcrich-\xe2\x9c\x93"},
  };
  for (const Forgery& c : cases) {
    SCOPED_TRACE(c.name);
    json r = ctl_->Post("/send", {{"event", c.event}, {"user", user}, {"ack", true}});
    ASSERT_EQ(r["acks"].size(), 1u) << r.dump();  // answered (an empty list): the event arrived
    const std::string line = "I sio: /lumolite: no handler for event '" + c.logged + "'";
    // Polled, because an answer that has reached the server does not show that the log line has
    // been captured yet.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains(line); }, 5s)) << line;
  }
  // Finding the escaped line does not rule out a raw copy beside it, so the captured lines are
  // also searched for the control bytes themselves.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b\x7f"), std::string::npos) << line;
  }
}

// Uses "disconnect" as an application event, first from the server and then from the client, and
// afterwards shows that the connection survived both.
TEST_F(SioClientTest, DisconnectIsAnOrdinaryEventInBothDirections) {
  const std::string room = Unique("room"), user = Unique("user");
  Session s;
  std::atomic<int> handled{0};
  std::string src;
  s.sock->on("disconnect",
             [&](const std::string&, const sio::message_ptr& data, bool need_ack, message_list& ack) {
               // The field is looked up before it is read, so an event without srcUserId gives an
               // empty src instead of a null dereference.
               src = data->get("srcUserId") ? data->get("srcUserId")->get_string() : "";
               if (need_ack) {
                 auto ok = message::create_object();
                 ok->set("code", message::create_int(0));
                 ok->set("message", message::create_string("ok"));
                 ack.push_back(ok);
               }
               // Incremented after src is written, so a thread that sees handled at 1 can read src
               // without a lock.
               ++handled;
             });
  ASSERT_TRUE(s.ConnectAndOpen(Url()));
  ASSERT_TRUE(s.Join(room, user));

  // Server → client.
  json r = ctl_->Post("/send", {{"event", "disconnect"},
                                {"user", user},
                                {"ack", true},
                                {"args", json::array({{{"srcUserId", "peer-1"}}})}});
  ASSERT_EQ(r["acks"].size(), 1u) << r.dump();
  EXPECT_EQ(r["acks"][0]["args"][0]["code"], 0);
  // No wait is needed here. The answer carries what the handler pushed, so the handler had
  // finished with ack before /send could return it; a later check of the same kind without an
  // acknowledgement would have to poll.
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(src, "peer-1");

  // Client → server: an event named "disconnect", acknowledged like any other (nobody is addressed here).
  auto body = message::create_object();
  body->set("srcUserId", message::create_string(Unique("nobody")));
  message_list ack;
  ASSERT_TRUE(s.Request("disconnect", {body}, &ack));
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]->get("code")->get_int(), 1);
  json e = FindEvent("disconnect", user);
  ASSERT_TRUE(e.is_object());

  // Neither side closed anything.
  EXPECT_EQ(s.rec.Count("socket_close"), 0u);
  EXPECT_TRUE(s.client->opened());
  EXPECT_TRUE(s.sock->opened());
  // One more round trip shows that the connection still carries requests, and lets the server deal
  // with a close that might have come before it.
  ASSERT_TRUE(s.Request("getUserList", {}, &ack));
  json records = ctl_->Records();
  // Other connections may have ended in the meantime, so the check compares sids instead of
  // expecting an empty list.
  for (const auto& d : records["disconnects"]) EXPECT_NE(d["sid"], e["sid"]);
}

TEST_F(SioClientTest, RelaysBetweenTwoClientsOfOneRoom) {
  const std::string room = Unique("room"), ua = Unique("alice"), ub = Unique("bob");
  Session a, b;
  std::atomic<bool> joined{false};
  a.sock->on("userJoin", [&](const std::string&, const sio::message_ptr& data, bool, message_list&) {
    if (data->get("srcUserId") && data->get("srcUserId")->get_string() == ub) joined = true;
  });
  std::mutex mu;
  std::string offer_from, offer_sdp;
  b.sock->on("offer",
             [&](const std::string&, const sio::message_ptr& data, bool need_ack, message_list& ack) {
               std::lock_guard<std::mutex> lock(mu);
               offer_from = data->get("srcUserId")->get_string();
               offer_sdp = data->get("sdp")->get_string();
               if (need_ack) {
                 auto ok = message::create_object();
                 ok->set("code", message::create_int(0));
                 ok->set("message", message::create_string("ok"));
                 ack.push_back(ok);
               }
             });
  ASSERT_TRUE(a.ConnectAndOpen(Url()));
  ASSERT_TRUE(b.ConnectAndOpen(Url()));
  // Alice has to be in the room before bob joins, since she is to be told of his arrival through
  // userJoin.
  ASSERT_TRUE(a.Join(room, ua));
  message_list ack;
  ASSERT_TRUE(b.Join(room, ub, &ack));
  ASSERT_EQ(ack.size(), 1u);
  // The list holds two users, so it counts bob himself along with alice.
  EXPECT_EQ(ack[0]->get("data")->get("userList")->size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return joined.load(); }, 5s)) << "alice never heard of bob";

  auto offer = message::create_object();
  // On the way out srcUserId names the receiver, here bob. The server replaces it, and bob's
  // handler reads alice's id from the same field.
  offer->set("srcUserId", message::create_string(ub));
  // The line breaks inside the text have to survive two JSON encodings and the relay; bob's copy
  // is compared with this string exactly.
  offer->set("sdp", message::create_string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"));
  ASSERT_TRUE(a.Request("offer", {offer}, &ack));
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]->get("code")->get_int(), 0);
  // Alice's acknowledgement does not show that bob's handler has run, so the test waits for what
  // that handler stores.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return !offer_from.empty();
      },
      5s));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(offer_from, ua) << "the server names the sender";
    EXPECT_EQ(offer_sdp, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
  }
  // Bob's acknowledgement reached the server.
  EXPECT_TRUE(ctl_->WaitRecords(
      [&](const json& r) {
        for (const auto& x : r["client_acks"]) {
          // The array and its size are checked before element 0 is read, so a recorded answer with
          // no arguments counts as no match.
          if (x["name"] == "offer" && x["args"].is_array() && x["args"].size() == 1 &&
              x["args"][0]["code"] == 0) {
            return true;
          }
        }
        return false;
      },
      5000));
}

TEST_F(SioClientTest, BindsTheLocalAddress) {
  const std::string room = Unique("room"), user = Unique("user");
  Session s;
  ASSERT_TRUE(s.ConnectAndOpen(Url(), "127.0.0.2"));
  ASSERT_TRUE(s.Join(room, user));
  json clients = ctl_->Get("/clients");
  bool found = false;
  for (const auto& c : clients) {
    if (c["userId"] == user) {
      found = true;
      EXPECT_EQ(c["address"], "127.0.0.2");
    }
  }
  EXPECT_TRUE(found) << clients.dump();

  // An address that is not this machine's cannot be bound: the attempt fails (here without retries).
  siotest::LogCapture log;
  Session bad;
  // Without this the failed attempt would be followed by retries. With zero attempts the first
  // failure is reported as "fail".
  bad.client->set_reconnect_attempts(0);
  // connect returns true although the binding cannot work: the URL is usable and the attempt has
  // started. The failure arrives later, through the listener.
  ASSERT_TRUE(bad.client->connect(Url(), "192.0.2.1", 0));
  EXPECT_TRUE(bad.rec.WaitFor("fail", 10000));
  EXPECT_TRUE(log.Contains("cannot bind to 192.0.2.1"));
  EXPECT_EQ(bad.rec.Count("open"), 0u);
}

TEST_F(SioClientTest, TlsChecksTheServerCertificate) {
  const std::string ca = testsupport::TestbedValue("KELO_CA_FILE");
  struct Case {
    const char* what;
    const char* port_key;
    bool use_ca;
    bool verify;
    bool opens;
  };
  // A connection opens when the given CA vouches for the server or when verification is off. The
  // third row uses the same server as the first but leaves out the CA file, so the system store,
  // which does not know the test CA, must refuse it.
  const Case cases[] = {
      {"test-CA server, CA given", "KELO_ROOM_TLS_PORT", true, true, true},
      {"self-signed server, CA given", "KELO_ROOM_SELF_SIGNED_PORT", true, true, false},
      {"test-CA server, system store", "KELO_ROOM_TLS_PORT", false, true, false},
      {"self-signed server, verification off", "KELO_ROOM_SELF_SIGNED_PORT", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    siotest::LogCapture log;
    Session s(sio::client::transport_kind::tls);
    s.client->set_reconnect_attempts(0);
    // Has to be set before connect, because the certificate is checked while the connection is
    // being made.
    s.client->set_tls_options({c.verify, c.use_ca ? ca : std::string()});
    ASSERT_TRUE(s.client->connect(TlsUrl(c.port_key)));
    if (c.opens) {
      EXPECT_TRUE(s.rec.WaitFor("socket_open /lumolite", 15000));
      std::vector<std::string> opened = {"open", "socket_open /lumolite"};
      // Compares the whole list, so a retry or a close between the two lines would fail the case
      // as well.
      EXPECT_EQ(s.rec.Lines(), opened);
    } else {
      EXPECT_TRUE(s.rec.WaitFor("fail", 15000));
      EXPECT_EQ(s.rec.Count("open"), 0u);
      EXPECT_TRUE(log.Contains("certificate")) << "the log names the certificate problem";
    }
    // Checks both directions: the warning must be there when verify is false, as in the last row,
    // and must be missing in the other three.
    EXPECT_EQ(log.Contains("verification is OFF"), !c.verify);
  }
}

TEST_F(SioClientTest, DestroyingWithAnAcknowledgementPendingReturnsAndNothingFollows) {
  const std::string room = Unique("room"), user = Unique("user");
  // The answer comes late enough that a loaded machine still destroys the client before it (the
  // run's factor stretches it: under a sanitizer on two busy cores, connecting, joining and finding the
  // request took more than 8 s).
  const std::chrono::milliseconds kAnswerDelay = testsupport::Scaled(std::chrono::milliseconds(8000));
  ctl_->Script({{"acks", {{"slow@" + room, {{"delay_ms", kAnswerDelay.count()}}}}}});
  Session s;
  ASSERT_TRUE(s.ConnectAndOpen(Url()));
  ASSERT_TRUE(s.Join(room, user));
  std::atomic<bool> acked{false};
  // Taken just before the request is sent. Unscaled, the sleep below ends 8500 ms after this
  // point, and the extra 500 ms allow for the request's way to the server, whose delay starts on
  // arrival.
  const auto sent_at = std::chrono::steady_clock::now();
  s.sock->emit("slow", {message::create_object()}, [&](const message_list&) { acked = true; });
  // Shows that the request has arrived and its answer is pending. Had it been lost, acked would
  // stay false for the wrong reason and the test would prove nothing.
  json e = FindEvent("slow", user);
  ASSERT_TRUE(e.is_object()) << "the server never got the request";
  // Counted before the client goes, so a close report made during or after the destruction would
  // show up as an extra line.
  size_t lines_before = s.rec.Lines().size();
  ASSERT_FALSE(acked.load()) << "the answer came before the client was destroyed";

  s.client.reset();  // returns once the network thread has ended

  s.sock->emit("afterwards", {});  // the socket outlives its client: a no-op, not a crash
  // On purpose: until past the moment the server answers.
  std::this_thread::sleep_until(sent_at + kAnswerDelay + std::chrono::milliseconds(500));
  EXPECT_FALSE(acked.load()) << "an acknowledgement arrived after destruction";
  EXPECT_EQ(s.rec.Lines().size(), lines_before) << "a listener ran after destruction";
  EXPECT_TRUE(ctl_->WaitRecords(
      [&](const json& r) {
        for (const auto& d : r["disconnects"]) {
          if (d["sid"] == e["sid"]) return true;
        }
        return false;
      },
      10000))
      << "the server never saw the connection go";
}

// A client closed by another thread while an event's handler runs still sends that handler's
// answer: the event arrived before the close, so it is handled and answered whole.
TEST_F(SioClientTest, AnEventBeingHandledWhenTheClientClosesIsAnsweredWhole) {
  const std::string room = Unique("room"), user = Unique("user");
  Session s;
  std::atomic<bool> entered{false};
  s.sock->on("invite", [&](const std::string&, const sio::message_ptr&, bool, message_list& ack) {
    // Set before the sleep, so the test thread starts the destruction while the handler still has
    // about 300 ms to run and has not yet filled ack.
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // on purpose: the close comes while it runs
    auto ok = message::create_object();
    ok->set("code", message::create_int(0));
    ok->set("message", message::create_string("ok"));
    ack.push_back(ok);
  });
  ASSERT_TRUE(s.ConnectAndOpen(Url()));
  ASSERT_TRUE(s.Join(room, user));
  json r;
  // Runs on a thread of its own because /send waits for the acknowledgement, while the test thread
  // has to destroy the client in the meantime.
  std::thread sender([&] { r = ctl_->Post("/send", {{"event", "invite"}, {"user", user}, {"ack", true}}); });
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, 5s));
  s.client.reset();  // waits for the handler, then closes
  // The sender thread writes r, so it must be joined before r is read.
  sender.join();
  ASSERT_EQ(r["acks"].size(), 1u) << r.dump();
  EXPECT_EQ(r["acks"][0]["args"], json::parse(R"([{"code":0,"message":"ok"}])")) << r.dump();
}

TEST_F(SioClientTest, DestroyingOnTheNetworkThreadIsRefusedWithoutDeadlock) {
  siotest::LogCapture log;
  Session s;
  std::atomic<bool> done{false};
  std::atomic<bool> sync_refused{false};
  std::string error;
  // The listener runs on the network thread, which is the one thread that cannot wait for its own
  // end. Both ways of closing are tried from there: sync_close must report a refusal, and the
  // destructor must still return.
  s.client->set_socket_open_listener([&](const std::string&) {
    sync_refused = !s.client->sync_close(&error);
    s.client.reset();  // the destructor cannot wait for its own thread: it must neither hang nor abort
    // Set last, so that sync_refused and error are complete once the test thread sees it. From
    // then on s.client is null and must not be used.
    done = true;
  });
  ASSERT_TRUE(s.client->connect(Url()));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 15s));
  EXPECT_TRUE(sync_refused.load());
  EXPECT_NE(error.find("own network thread"), std::string::npos) << error;
  EXPECT_TRUE(log.Contains("destroyed on its own network thread"));
  size_t lines = s.rec.Lines().size();
  // On purpose: time for lines that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s.rec.Lines().size(), lines);
}

TEST_F(SioClientTest, CloseIsFinalAndCancelsABackOff) {
  {
    Session s;
    ASSERT_TRUE(s.ConnectAndOpen(Url()));
    s.client->close();
    ASSERT_TRUE(s.rec.WaitFor("close normal", 5000));
    // On purpose: time for lines that must not come
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The order is part of the check: the namespace closes before the connection does, and nothing
    // follows "close normal".
    std::vector<std::string> expected = {"open", "socket_open /lumolite", "socket_close /lumolite",
                                         "close normal"};
    EXPECT_EQ(s.rec.Lines(), expected);
  }
  {
    // Nothing listens on a port taken from a socket that is closed again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the system choose a free one; getsockname
    // then reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int dead_port = ntohs(a.sin_port);
    ::close(fd);

    Session s;
    // Long enough for the close to land while the client is still backing off. The later sleep of
    // 2000 ms outlasts these 1500 ms, so an attempt that was not cancelled would show.
    s.client->set_reconnect_delay(1500);
    ASSERT_TRUE(s.client->connect("http://127.0.0.1:" + std::to_string(dead_port)));
    ASSERT_TRUE(s.rec.WaitFor("reconnect", 10000));
    s.client->close();
    ASSERT_TRUE(s.rec.WaitFor("close normal", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // on purpose: past the scheduled attempt
    EXPECT_EQ(s.rec.Count("reconnecting"), 0u) << "the scheduled attempt ran after close";
    EXPECT_EQ(s.rec.Lines().back(), "close normal");
  }
}

TEST_F(SioClientTest, UnusableAddressesFail) {
  // In order: no text, no host, port 0, a port above 65535, and a space in the host name. For such
  // an address connect returns false and the fail listener is told as well.
  const char* urls[] = {"", "http://", "http://127.0.0.1:0", "http://127.0.0.1:99999", "https://bad host:1"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    Session s;
    EXPECT_FALSE(s.client->connect(url));
    EXPECT_TRUE(s.rec.WaitFor("fail", 5000));
  }
  Session s;
  ASSERT_TRUE(s.ConnectAndOpen(Url()));
  // The refusal concerns the client's state, not the address, which is the one that has just
  // worked.
  EXPECT_FALSE(s.client->connect(Url())) << "a second connect while connected";
}

TEST_F(SioClientTest, NamespaceRefusedOrClosedByTheServer) {
  {
    Session s;
    std::promise<std::string> refused;
    // A promise takes one value and a second set_value would throw, so this relies on the refusal
    // being reported once.
    s.sock->set_error_listener([&](const sio::message_ptr& data) { refused.set_value(data->to_json()); });
    // The last argument goes to the server with the connection and makes it refuse the namespace;
    // its text returns as the message in the error.
    ASSERT_TRUE(s.client->connect(Url(), "", 0, {{"refuse", "not allowed"}}));
    // Asking for the future after connect loses nothing, since the promise keeps a value that was
    // set earlier.
    auto f = refused.get_future();
    ASSERT_EQ(f.wait_for(testsupport::Scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(f.get(), "{\"message\":\"not allowed\"}");
    EXPECT_EQ(s.rec.Count("socket_open"), 0u);
    EXPECT_FALSE(s.sock->opened());
  }
  {
    const std::string room = Unique("room"), user = Unique("user");
    Session s;
    ASSERT_TRUE(s.ConnectAndOpen(Url()));
    ASSERT_TRUE(s.Join(room, user));
    // Closes the namespace and leaves the transport up. The client must report socket_close and
    // not reconnect, as the connection itself was not lost.
    ctl_->Post("/disconnect", {{"user", user}, {"mode", "namespace"}});
    ASSERT_TRUE(s.rec.WaitFor("socket_close /lumolite", 5000));
    // On purpose: time for a reconnection that must not come
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(s.client->opened()) << "the transport stays open";
    EXPECT_EQ(s.rec.Count("reconnect"), 0u);
  }
}

TEST_F(SioClientTest, EmitsFromManyThreadsAreAcknowledgedOnceEach) {
  constexpr int kThreads = 4, kEach = 50;
  Session s;
  // One counter for each message, so a lost or repeated answer can be traced to its number instead
  // of vanishing in a total.
  std::vector<std::atomic<int>> acks(kThreads * kEach);
  std::atomic<int> wrong_thread{0};
  std::atomic<std::thread::id> network_thread{};
  // The connection opens before an answer can arrive, so network_thread is set by the time the
  // callbacks compare against it.
  s.client->set_open_listener([&] { network_thread = std::this_thread::get_id(); });
  // Emitted before the connection exists: they wait for the namespace to open.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each message its own index from 0 to 199: thread 2 with i = 7 uses 2 * 50 + 7 =
        // 107.
        int n = t * kEach + i;
        auto body = message::create_object();
        body->set("n", message::create_int(n));
        // n is captured by value because it ends with the loop pass, while the callback runs later
        // on another thread.
        s.sock->emit("count", {body}, [&, n](const message_list&) {
          if (std::this_thread::get_id() != network_thread.load()) ++wrong_thread;
          ++acks[n];
        });
      }
    });
  }
  // The emitting threads may still be running here, so emits made while the connection is being
  // set up can be covered along with the waiting ones.
  ASSERT_TRUE(s.client->connect(Url()));
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // This wait accepts one or more answers per message. That there was exactly one is checked
        // below, after a pause in which repeats could arrive.
        for (auto& a : acks) {
          if (a.load() == 0) return false;
        }
        return true;
      },
      20s));
  // On purpose: time for repeated answers to show
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int n = 0; n < kThreads * kEach; ++n) EXPECT_EQ(acks[n].load(), 1) << n;
  EXPECT_EQ(wrong_thread.load(), 0);
}

}  // namespace
