// The parts of the socket.io client that read outside input: JSON, packets, the open packet, addresses.
#include <gtest/gtest.h>

#include "packet.h"
#include "sio/message.h"
#include "url.h"

namespace {

using sio::message;
using sio::detail::packet;
using sio::detail::packet_type;

TEST(SioJson, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    message::kind kind;
    // Exact text expected from to_json, which may differ from the input: -2.5E-3 comes back as
    // -0.0025. Whole doubles keep a ".0" so that reading the output again gives the floating kind.
    const char* written;
  };
  const Case cases[] = {
      {"1", message::kind::integer, "1"},
      {"-42", message::kind::integer, "-42"},
      {"0", message::kind::integer, "0"},
      {"9223372036854775807", message::kind::integer, "9223372036854775807"},
      {"-9223372036854775808", message::kind::integer, "-9223372036854775808"},
      {"9223372036854775808", message::kind::floating, "9223372036854775808.0"},  // beyond 64 bits
      {"1.0", message::kind::floating, "1.0"},
      {"1e2", message::kind::floating, "100.0"},
      {"0.1", message::kind::floating, "0.1"},
      {"-2.5E-3", message::kind::floating, "-0.0025"},
      {"1e400", message::kind::floating, "null"},  // infinite: JSON has no such number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto m = message::from_json(c.text, &error);
    // ASSERT, not EXPECT, because the next lines dereference m; a null result ends the whole test
    // here.
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->get_kind(), c.kind);
    EXPECT_EQ(m->to_json(), c.written);
  }
  EXPECT_EQ(message::from_json("7")->get_int(), 7);
  EXPECT_EQ(message::from_json("7.9")->get_int(), 0);  // a double does not read as an integer
  // Reading across kinds works in one direction: the integer 7 reads as 7.0, while 7.9 above gives
  // 0 and is not cut to 7.
  EXPECT_DOUBLE_EQ(message::from_json("7")->get_double(), 7.0);
  EXPECT_EQ(message::create_double(3)->to_json(), "3.0");
}

TEST(SioJson, StringsAndStructures) {
  auto m = message::from_json(R"({"b":[1,true,null,"x\"y"],"a":{"k":"\u00e9\ud83d\ude00"},"c":false})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->is_object());
  EXPECT_EQ(m->get("a")->get("k")->get_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(m->get("b")->size(), 4u);
  EXPECT_TRUE(m->get("b")->at(2)->is_null());
  EXPECT_EQ(m->to_json(),
            "{\"a\":{\"k\":\"\xC3\xA9\xF0\x9F\x98\x80\"},\"b\":[1,true,null,\"x\\\"y\"],\"c\":false}");
  // Lone surrogates become U+FFFD; control characters and invalid UTF-8 are written safely.
  EXPECT_EQ(message::from_json(R"("\ud800x")")->get_string(), "\xEF\xBF\xBDx");
  // The literal is split because "\xC7b" would be taken as one longer hex escape. C7 announces a
  // two-byte character but b cannot continue it, so only C7 is replaced and b survives.
  EXPECT_EQ(message::from_json("\"a\xC7"
                               "b\xF0\x9F\x98\x80\"")
                ->get_string(),
            "a\xEF\xBF\xBD"
            "b\xF0\x9F\x98\x80");
  EXPECT_EQ(message::create_string("a\x01\n\xFFz")->to_json(), "\"a\\u0001\\n\xEF\xBF\xBDz\"");
  // Readers of the wrong kind read empty values, never fail.
  auto n = message::create_int(5);
  EXPECT_EQ(n->get_string(), "");
  // Here get and at return a null pointer, not a message of kind null, so a chained lookup needs a
  // check unless the first step is known to succeed.
  EXPECT_EQ(n->get("x"), nullptr);
  EXPECT_EQ(n->at(0), nullptr);
  EXPECT_FALSE(n->get_bool());
  // A round trip keeps everything.
  auto back = message::from_json(m->to_json());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(*m));
}

TEST(SioJson, RefusesMalformedInput) {
  // Besides broken tokens, the list has a complete value followed by more text ("[1] x") and a
  // real line break inside a string ("a\nb", where C++ has already turned the escape into a
  // newline).
  const char* bad[] = {"",          "[1,]",  "{\"a\":}", "01",         "1.",      "-",         "tru",
                       "\"abc",     "[1] x", "{1:2}",    "[\"a\nb\"]", "\"\\x\"", "\"\\u12\"", "[",
                       "{\"a\" 1}", "+1",    "NaN",      ".5",         "1e",      "[1 2]"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Declared inside the loop so that text left from an earlier row cannot satisfy the check that
    // this row reported an error.
    std::string error;
    EXPECT_EQ(message::from_json(text, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

// Arrays and objects nest at most 64 levels; one more is refused before it is entered, and so is
// a text of 200,000 levels (without a stack that deep).
TEST(SioJson, NestingStopsAt64Levels) {
  // Builds the opening text repeated, a single 1, then the closing text repeated: nested(2, "[",
  // "]") gives [[1]]. The 1 is needed because {"k": must be followed by a value.
  auto nested = [](int levels, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // The mixed rows show that arrays and objects share one count: one array around 63 objects is 64
  // levels and passes, around 64 objects it is 65 and fails.
  const Case cases[] = {
      {nested(64, "[", "]"), true},
      {nested(65, "[", "]"), false},
      {nested(64, "{\"k\":", "}"), true},
      {nested(65, "{\"k\":", "}"), false},
      {"[" + nested(63, "{\"k\":", "}") + "]", true},
      {"[" + nested(64, "{\"k\":", "}") + "]", false},
      {nested(200000, "[", "]"), false},
      {std::string(64, '[') + std::string(64, ']'), true},  // empty innermost containers count as well
      {std::string(65, '[') + std::string(65, ']'), false},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because the longest row has 400,001, which would flood the output of a
    // failure.
    SCOPED_TRACE(c.text.substr(0, 80));
    std::string error;
    const sio::message_ptr m = message::from_json(c.text, &error);
    EXPECT_EQ(m != nullptr, c.ok);
    if (!c.ok) {
      // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(error.rfind("nesting too deep", 0), 0u) << error;
    }
  }
  // A socket.io event is one JSON array: its payload has one level less.
  packet p;
  std::string error;
  // The event array is level 1, so 63 arrays inside it reach exactly 64; the 64 arrays in the next
  // check make 65.
  EXPECT_TRUE(sio::detail::decode_packet("2/lumolite,[\"x\"," + nested(63, "[", "]") + "]", &p, &error))
      << error;
  EXPECT_FALSE(sio::detail::decode_packet("2/lumolite,[\"x\"," + nested(64, "[", "]") + "]", &p, &error));
  EXPECT_NE(error.find("nesting too deep"), std::string::npos) << error;
}

TEST(SioJson, CyclicMessageIsWrittenWithoutEndlessRecursion) {
  auto a = message::create_array();
  a->push(a);  // a programming error, but writing it must end
  std::string text = a->to_json();
  // The array holds nothing but itself, so a "null" in the text can only come from the writer
  // cutting the recursion off. The depth at which it does so is not fixed here.
  EXPECT_NE(text.find("null"), std::string::npos);
  a->array().clear();  // break the cycle so the test does not leak
}

// The text is a type digit, an optional namespace, an optional id and optional JSON.
// "2/lumolite,5[...]" splits into event, "/lumolite", 5 and the array; without a namespace the
// result is "/". A comma ends the namespace, or the end of the text does, as in "1/lumolite".
TEST(SioPacket, DecodesEveryKind) {
  struct Case {
    const char* text;
    packet_type type;
    const char* nsp;
    // -1 means that the packet carries no id. 0 cannot serve for that, since "3/lumolite,0[]" is
    // an ack for id 0.
    int64_t id;
    const char* data;  // nullptr: no data
  };
  const Case cases[] = {
      {"0", packet_type::connect, "/", -1, nullptr},
      {"0/lumolite,", packet_type::connect, "/lumolite", -1, nullptr},
      {"0/lumolite,{\"sid\":\"x\"}", packet_type::connect, "/lumolite", -1, "{\"sid\":\"x\"}"},
      {"1/lumolite,", packet_type::disconnect, "/lumolite", -1, nullptr},
      {"1/lumolite", packet_type::disconnect, "/lumolite", -1, nullptr},
      {"2[\"x\"]", packet_type::event, "/", -1, "[\"x\"]"},
      {"2/lumolite,5[\"disconnect\",{\"srcUserId\":\"a\"}]", packet_type::event, "/lumolite", 5,
       "[\"disconnect\",{\"srcUserId\":\"a\"}]"},
      {"3/lumolite,12[{\"code\":0},{\"code\":5,\"msg\":\"m\"}]", packet_type::ack, "/lumolite", 12,
       "[{\"code\":0},{\"code\":5,\"msg\":\"m\"}]"},
      {"3/lumolite,0[]", packet_type::ack, "/lumolite", 0, "[]"},
      {"4/lumolite,{\"message\":\"no\"}", packet_type::connect_error, "/lumolite", -1,
       "{\"message\":\"no\"}"},
      {"4\"refused\"", packet_type::connect_error, "/", -1, "\"refused\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    packet p;
    std::string error;
    ASSERT_TRUE(sio::detail::decode_packet(c.text, &p, &error)) << error;
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.nsp, c.nsp);
    EXPECT_EQ(p.id, c.id);
    if (c.data) {
      ASSERT_TRUE(p.data);
      // Compared as written text, so the data column must be in the writer's form: sorted keys and
      // no spaces.
      EXPECT_EQ(p.data->to_json(), c.data);
    } else {
      EXPECT_FALSE(p.data);
    }
    // Encoding what was decoded gives a packet that decodes the same.
    packet again;
    // The fields are compared, not the encoded text, because different spellings decode alike:
    // "1/lumolite" and "1/lumolite," give the same packet.
    ASSERT_TRUE(sio::detail::decode_packet(sio::detail::encode_packet(p), &again, &error)) << error;
    EXPECT_EQ(again.type, p.type);
    EXPECT_EQ(again.nsp, p.nsp);
    EXPECT_EQ(again.id, p.id);
    EXPECT_EQ(again.data ? again.data->to_json() : "", p.data ? p.data->to_json() : "");
  }
}

TEST(SioPacket, RefusesMalformedPackets) {
  // The id row has 16 digits, a value that would still fit in int64_t, so the refusal rests on the
  // number of digits and not on overflow.
  const char* bad[] = {
      "",                                    // nothing
      "7",                                   // no such type
      "x",                                   // no type digit
      "51-[\"x\",{\"_placeholder\":true}]",  // binary
      "2/lumolite,[1]",                      // event name not a text
      "2/lumolite,[]",                       // event without a name
      "2/lumolite,{}",                       // event data not an array
      "2/lumolite,",                         // event without data
      "3/lumolite,[]",                       // ack without id
      "3/lumolite,1{}",                      // ack data not an array
      "1/lumolite,{}",                       // disconnect with data
      "0/lumolite,[1]",                      // connect data not an object
      "4/lumolite,1",                        // connect error of the wrong kind
      "2/lumolite,1234567890123456[\"x\"]",  // id too long
      "2/lumolite,[\"x\"",                   // bad JSON
      "2/lu\x01mo,[\"x\"]",                  // control character in the namespace
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    packet p;
    std::string error;
    EXPECT_FALSE(sio::detail::decode_packet(text, &p, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(SioPacket, EncodesEventsAndAcks) {
  packet p;
  p.type = packet_type::event;
  p.nsp = "/lumolite";
  p.id = 3;
  auto body = message::create_object();
  // Set before ratio but expected after it in the encoded text, since keys are written sorted.
  body->set("sdkAppId", message::create_int(1400000001));
  body->set("ratio", message::create_double(0.5));
  p.data = message::create_array({message::create_string("join"), body});
  EXPECT_EQ(sio::detail::encode_packet(p), "2/lumolite,3[\"join\",{\"ratio\":0.5,\"sdkAppId\":1400000001}]");
  packet ack;
  ack.type = packet_type::ack;
  ack.id = 0;
  ack.data = message::create_array();
  // The namespace was left at its default, which is not written, so "30[]" is type 3, id 0 and an
  // empty array.
  EXPECT_EQ(sio::detail::encode_packet(ack), "30[]");
  EXPECT_TRUE(sio::detail::valid_namespace("/lumolite"));
  EXPECT_FALSE(sio::detail::valid_namespace("lumolite"));
  // A comma ends the namespace in a packet, so "/a,b" would be read back as "/a" with "b" left
  // over in front of the id and data.
  EXPECT_FALSE(sio::detail::valid_namespace("/a,b"));
}

TEST(SioPacket, ReadsTheOpenPacket) {
  sio::detail::eio_handshake hs;
  std::string error;
  // The extra fields upgrades and maxPayload must not make the packet fail.
  ASSERT_TRUE(sio::detail::decode_handshake(
      R"({"sid":"abc","upgrades":[],"pingInterval":1500,"pingTimeout":2000,"maxPayload":1000000})", &hs,
      &error));
  EXPECT_EQ(hs.sid, "abc");
  EXPECT_EQ(hs.ping_interval_ms, 1500);
  EXPECT_EQ(hs.ping_timeout_ms, 2000);
  // These rows fix the rules for the open packet: it must be an object, sid must be present, and
  // the interval must be a number, whole and above zero.
  const char* bad[] = {"",
                       "[]",
                       R"({"pingInterval":1,"pingTimeout":1})",
                       R"({"sid":"a","pingInterval":"1","pingTimeout":1})",
                       R"({"sid":"a","pingInterval":0,"pingTimeout":1})",
                       R"({"sid":"a","pingInterval":1.5,"pingTimeout":1})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sio::detail::decode_handshake(text, &hs, &error));
  }
}

// Without a port the scheme decides: 443 for https and wss, 80 for http, ws and no scheme at all.
// The scheme is matched without regard to case, user and password are dropped, and an IPv6 host is
// stored without its brackets.
TEST(SioUrl, KeepsHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/path?x=1", "127.0.0.1", 3000},
      {"https://room.example", "room.example", 443},
      {"http://room.example/a/b", "room.example", 80},
      {"wss://h", "h", 443},
      {"ws://h", "h", 80},
      {"h", "h", 80},
      {"HTTPS://h:8443", "h", 8443},
      {"http://user:pw@h:81/x", "h", 81},
      {"https://[::1]:8443/", "::1", 8443},
      {"http://h:65535", "h", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    sio::detail::url_parts u;
    std::string error;
    ASSERT_TRUE(sio::detail::parse_url(c.url, &u, &error)) << error;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
  }
  // Ports are accepted from 1 to 65535, so both 0 and 65536 fail, as does a colon with no digits
  // after it. Text after the closing bracket must be a port.
  const char* bad[] = {
      "",           "http://",     "http://h:",     "http://h:0",     "http://h:65536", "http://h:12a",
      "http://h h", "http://[::1", "http://[::1]x", "http://h:123456"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    sio::detail::url_parts u;
    std::string error;
    EXPECT_FALSE(sio::detail::parse_url(url, &u, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(SioUrl, BuildsTheSocketAddress) {
  sio::detail::url_parts u;
  // The error pointer may be null when the caller does not want the reason.
  ASSERT_TRUE(sio::detail::parse_url("https://[::1]:8443/ignored", &u, nullptr));
  // The flag selects wss over ws. The path of the given address is dropped, and the brackets that
  // parsing removed are put back around the IPv6 host.
  EXPECT_EQ(sio::detail::build_socket_uri(true, u, {}, "T"),
            "wss://[::1]:8443/socket.io/?EIO=4&transport=websocket&t=T");
  ASSERT_TRUE(sio::detail::parse_url("http://10.0.0.1:80", &u, nullptr));
  // A caller's "EIO" does not replace or repeat the fixed EIO=4. Other names and values are
  // percent-encoded, so the & and = in "a&b=c" cannot split the query. The port is written even
  // when it is the default 80.
  EXPECT_EQ(sio::detail::build_socket_uri(false, u, {{"room id", "a&b=c"}, {"EIO", "3"}}, "T"),
            "ws://10.0.0.1:80/socket.io/?EIO=4&transport=websocket&t=T&room%20id=a%26b%3Dc");
}

}  // namespace
