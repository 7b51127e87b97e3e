// Outside text as log lines quote it: secrets masked by a scan that does not need valid JSON or a
// whole description, the length bounded, and refusals that repeat counted instead of logged again.
#include "outside_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "repeat_counter.h"

namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(OutsideText, MasksSecretsWhetherOrNotTheTextParses) {
  const MaskCase cases[] = {
      {"nothing secret", R"({"roomId":"r1","code":0,"msg":"ok"})", R"({"roomId":"r1","code":0,"msg":"ok"})"},
      {"lumoData in a whole reply", R"({"roomId":"r1","code":0,"lumoData":"SIGSECRET-1"})",
       R"({"roomId":"r1","code":0,"lumoData":"******"})"},
      {"lumoData in a truncated reply", R"({"roomId":"r1","code":0,"lumoData":"SIGSECRET-123)",
       R"({"roomId":"r1","code":0,"lumoData":"******)"},
      {"truncated in the middle of the name", R"({"code":0,"lumoDa)", R"({"code":0,"lumoDa)"},
      {"names in any case, blanks around the colon",
       R"({"PassWord" : "p1", "Credential":"c2","userSig":"s3"})",
       R"({"PassWord" : "******", "Credential":"******","userSig":"******"})"},
      {"numbers and literals", R"({"password":123456,"secret":true})",
       R"({"password":******,"secret":******})"},
      {"an object value is masked whole", R"({"signature":{"sig":"abc","alg":"x"}})",
       R"({"signature":******})"},
      {"escaped quotes stay inside the value", R"({"password":"a\"b\\","next":"shown"})",
       R"({"password":"******","next":"shown"})"},
      {"JSON held in a string", R"({"body":"{\"lumoData\":\"SIG\\\"X\",\"a\":\"shown\"}"})",
       R"({"body":"{\"lumoData\":\"******\",\"a\":\"shown\"}"})"},
      {"a member name as a value is not a member", R"({"kind":"password","x":"y"})",
       R"({"kind":"password","x":"y"})"},
      {"other names that contain a secret's name", R"({"signalings":["u"],"pwdHint":"h"})",
       R"({"signalings":["u"],"pwdHint":"h"})"},
      {"ICE password of a description", "v=0\r\na=ice-ufrag:uf\r\na=ice-pwd:PWDSECRET\r\na=fingerprint:x\r\n",
       "v=0\r\na=ice-ufrag:uf\r\na=ice-pwd:******\r\na=fingerprint:x\r\n"},
      {"ICE password at the end", "a=ice-pwd:PWDSECRET", "a=ice-pwd:******"},
      {"ICE password in a description held in JSON", R"({"sdp":"v=0\r\na=ice-pwd:PWDSECRET\r\nm=x"})",
       R"({"sdp":"v=0\r\na=ice-pwd:******\r\nm=x"})"},
      {"what the libraries' masks left is kept",
       R"({"lumoData":"user******","password":"******"} a=ice-pwd:******)",
       R"({"lumoData":"user******","password":"******"} a=ice-pwd:******)"},
      {"empty values", R"({"password":"","lumoData":})", R"({"password":"","lumoData":})"},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logtext::MaskSecrets(c.in), c.out);
    EXPECT_EQ(logtext::MaskSecrets(c.out), c.out) << "masking twice changes nothing";
  }
}

TEST(OutsideText, CutsToTheLimitWithTheLengthThatCame) {
  EXPECT_EQ(logtext::Outside(std::string(2048, 'x')), std::string(2048, 'x'));
  EXPECT_EQ(logtext::Outside(std::string(2049, 'x')), std::string(2048, 'x') + "\xe2\x80\xa6 (2049 bytes)");
  EXPECT_EQ(logtext::Outside("abcdef", 4), "abcd\xe2\x80\xa6 (6 bytes)");
  EXPECT_EQ(logtext::Outside(static_cast<const char*>(nullptr)), "");
  // Never inside a UTF-8 sequence: the three bytes of "✓" at 3..5 go whole.
  EXPECT_EQ(logtext::Outside("abc\xe2\x9c\x93z", 4), "abc\xe2\x80\xa6 (7 bytes)");
  // A secret the cut runs through is masked to the end; one after the cut is not seen at all.
  EXPECT_EQ(logtext::Outside(R"({"lumoData":"SIGSECRET-0123456789"})", 20),
            "{\"lumoData\":\"******\xe2\x80\xa6 (35 bytes)");
  EXPECT_EQ(logtext::Outside("a=ice-pwd:PWDSECRET\r\n", 14), "a=ice-pwd:****\xe2\x80\xa6 (21 bytes)");
  // A masked text longer than the limit is cut as well.
  EXPECT_EQ(logtext::Outside(R"({"pwd":1})", 9), "{\"pwd\":**\xe2\x80\xa6 (9 bytes)");

  // A 10 MB description gives 2 KiB and the length, its password masked wherever it stands.
  std::string huge = "v=0\r\na=ice-pwd:PWDSECRET\r\n";
  const std::string more = "a=candidate:" + std::string(100, 'c') + "\r\na=ice-pwd:PWDSECRET\r\n";
  huge.reserve(10 * 1024 * 1024 + more.size());
  while (huge.size() < 10 * 1024 * 1024) huge += more;
  const std::string shown = logtext::Outside(huge);
  EXPECT_LE(shown.size(), 2048u + 32u);
  EXPECT_EQ(shown.find("PWDSECRET"), std::string::npos);
  EXPECT_NE(shown.find("(" + std::to_string(huge.size()) + " bytes)"), std::string::npos);
}

TEST(OutsideText, RepeatsAreCountedAndLoggedAtPowersOfTwo) {
  logtext::RepeatCounter counter;
  std::vector<uint64_t> logged;
  for (int i = 0; i < 100; ++i) {
    const uint64_t count = counter.Count("gw\nch0\nrefused answer");
    if (logtext::RepeatCounter::IsWorthALine(count)) logged.push_back(count);
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 64}));
  // Another key runs on its own; forgetting a prefix starts that key's count again.
  EXPECT_EQ(counter.Count("gw\nch1\nrefused answer"), 1u);
  EXPECT_EQ(counter.Count("gw\nch0\nrefused answer"), 101u);
  counter.Forget("gw\nch0\n");
  EXPECT_EQ(counter.Count("gw\nch0\nrefused answer"), 1u);
  EXPECT_EQ(counter.Count("gw\nch1\nrefused answer"), 2u);
  // Only the most recent keys are kept: the oldest of more than kKept is forgotten.
  for (size_t i = 0; i < logtext::RepeatCounter::kKept; ++i) counter.Count("other " + std::to_string(i));
  EXPECT_EQ(counter.Count("gw\nch0\nrefused answer"), 1u);
}

// Streams of several engines count their refusals at once: no count is lost.
TEST(OutsideText, RepeatCounterCountsFromManyThreads) {
  logtext::RepeatCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 1000; ++i) {
        counter.Count("shared");
        counter.Count("own " + std::to_string(t));
        counter.Forget("nobody");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Count("shared"), 4001u);
  EXPECT_EQ(counter.Count("own 2"), 1001u);
}

}  // namespace
