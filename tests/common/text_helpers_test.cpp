// Text helpers: integer lists, password masking, replace-all, split and the project-id number.
#include "common/text_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A count of zero or below gives "[]", and so does a null array even when the count is 3, so the
// pointer has to be tested before any element is read. INT32_MIN is listed because its magnitude
// does not fit an int32_t: code that negated the number to print its digits would overflow.
TEST(FormatInts, BracketedCommaList) {
  const int32_t three[] = {3, -1, 12};
  const int32_t five[] = {5};
  EXPECT_EQ(FormatIntArray(three, 3), "[3,-1,12]");
  EXPECT_EQ(FormatIntArray(five, 1), "[5]");
  EXPECT_EQ(FormatIntArray(three, 0), "[]");
  EXPECT_EQ(FormatIntArray(three, -2), "[]");
  EXPECT_EQ(FormatIntArray(nullptr, 3), "[]");
  EXPECT_EQ(FormatIntVector({3, -1, 12}), "[3,-1,12]");
  EXPECT_EQ(FormatIntVector({INT32_MIN}), "[-2147483648]");
  EXPECT_EQ(FormatIntVector({}), "[]");
}

// The expected text has a tab after each colon and one member per line although the input has no
// blanks at all. MaskPassword therefore prints the parsed document anew, while MaskJsonMember
// further down keeps the caller's own spacing.
TEST(MaskPassword, PrintsWithCJsonFormattedPrinter) {
  EXPECT_EQ(MaskPassword("{\"device_id\":\"d1\",\"Password\":\"secret\",\"max_streams\":8}"),
            "{\n\t\"device_id\":\t\"d1\",\n\t\"Password\":\t\"******\",\n\t\"max_streams\":\t8\n}");
}

TEST(MaskPassword, HidesEveryPasswordAndTurnCredential) {
  const std::string text = R"({
    "password": "top-secret-1",
    "PASSWORD": 123456789,
    "nested": {"pAssword": "top-secret-2", "list": [{"password": "top-secret-3"}]},
    "turn": ["turn:1.2.3.4:3478;user1;top-secret-4", "turn:5.6.7.8;user2;top;secret;5", "stun:9.9.9.9", "turn:a;onlyuser"],
    "certificate": "cert", "other": "keep-me"
  })";
  const std::string masked = MaskPassword(text);
  for (const char* secret :
       {"top-secret-1", "123456789", "top-secret-2", "top-secret-3", "top-secret-4", "top;secret;5"}) {
    // The secret goes into the failure message because the loop runs several searches over the
    // same masked text.
    EXPECT_THAT(masked, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(masked, HasSubstr("\"password\":\t\"******\""));
  EXPECT_THAT(masked, HasSubstr("\"PASSWORD\":\t\"******\""));
  EXPECT_THAT(masked, HasSubstr("\"pAssword\":\t\"******\""));
  EXPECT_THAT(masked, HasSubstr("\"turn:1.2.3.4:3478;user1;******\""));
  EXPECT_THAT(masked, HasSubstr("\"turn:5.6.7.8;user2;******\""));
  EXPECT_THAT(masked, HasSubstr("\"stun:9.9.9.9\""));
  EXPECT_THAT(masked, HasSubstr("\"turn:a;onlyuser\""));
  EXPECT_THAT(masked, HasSubstr("\"keep-me\""));
}

// Text that does not parse gives an empty string, not the input, so a broken document that holds a
// password is not passed through. A null value stays null, and a document without secrets is still
// laid out again: "[1,2]" becomes "[1, 2]".
TEST(MaskPassword, LeavesOtherValuesAndRejectsNonJson) {
  // A password member that is neither text nor number is not a secret value.
  EXPECT_EQ(MaskPassword("{\"password\":null}"), "{\n\t\"password\":\tnull\n}");
  EXPECT_EQ(MaskPassword("{\"passwords\":\"x\"}"), "{\n\t\"passwords\":\t\"x\"\n}");
  EXPECT_EQ(MaskPassword("[1,2]"), "[1, 2]");
  EXPECT_EQ(MaskPassword(""), "");
  EXPECT_EQ(MaskPassword("not json"), "");
  EXPECT_EQ(MaskPassword("{\"password\":"), "");
}

// The name has to end in one of the secret words, in any letter case: "AccessToken" ends in
// "token" and is masked, while "token_type" only begins with it and is kept. An object or array
// under such a name is replaced as a whole, so nothing nested in it, such as "S2", is printed.
TEST(MaskPassword, HidesEverySecretNamedMemberWhateverItsValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"names ending in password, secret, token, credential",
       R"({"token":"T1","mqtt_password":"P1","Client_Secret":"S1","aws_credential":"C1","AccessToken":"A1"})",
       "{\n\t\"token\":\t\"******\",\n\t\"mqtt_password\":\t\"******\",\n\t\"Client_Secret\":\t\"******\","
       "\n\t\"aws_credential\":\t\"******\",\n\t\"AccessToken\":\t\"******\"\n}"},
      {"numbers, objects, arrays and literals",
       R"({"token":12345,"api_secret":{"k":"S2","n":[1]},"credential":["C2"],"mqtt_password":true})",
       "{\n\t\"token\":\t\"******\",\n\t\"api_secret\":\t\"******\",\n\t\"credential\":\t\"******\","
       "\n\t\"mqtt_password\":\t\"******\"\n}"},
      {"at any depth", R"({"a":{"b":[{"Token":"T3"}]}})",
       "{\n\t\"a\":\t{\n\t\t\"b\":\t[{\n\t\t\t\t\"Token\":\t\"******\"\n\t\t\t}]\n\t}\n}"},
      {"names that only contain a secret's name", R"({"tokens":"u","token_type":"bearer","secretary":"s"})",
       "{\n\t\"tokens\":\t\"u\",\n\t\"token_type\":\t\"bearer\",\n\t\"secretary\":\t\"s\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPassword(c.text), c.shown) << c.name;
}

// The number of stars is fixed at six, so the result does not tell how long the secret was. "ab"
// has fewer than four characters, so both are kept before the stars, and an empty text gets no
// stars.
TEST(MaskSecret, FourCharactersThenStars) {
  EXPECT_EQ(MaskSecret("sig-abcdef"), "sig-******");
  EXPECT_EQ(MaskSecret("ab"), "ab******");
  EXPECT_EQ(MaskSecret(""), "");
  struct Case {
    std::string text, shown;
  };
  // Everything outside the masked value comes back byte for byte, and a repeated name is masked
  // each time it occurs. The four leading characters are shown only when the document parses:
  // "usersig-1234" gives "user******", but in a reply that breaks off the value becomes "******"
  // alone.
  const std::vector<Case> cases = {
      {R"({"code":0,"lumoData":"usersig-1234"})", R"({"code":0,"lumoData":"user******"})"},
      {R"({"LUMODATA":"usersig","a":{"lumoData":"nested-sig"},"b":[{"lumodata":"in-array"}]})",
       R"({"LUMODATA":"user******","a":{"lumoData":"nest******"},"b":[{"lumodata":"in-a******"}]})"},
      {R"({"lumoData":"one","lumoData":"two-secret"})",
       R"({"lumoData":"one******","lumoData":"two-******"})"},
      // A value that is not a text is masked whole; null holds nothing.
      {R"({"lumoData":7})", R"({"lumoData":"******"})"},
      {R"({"code":0,"lumoData":{"token":"SECRET","n":[1]},"x":1})",
       R"({"code":0,"lumoData":"******","x":1})"},
      {R"({"a":[{"lumoData":["SECRET",{"k":"v"}]}]})", R"({"a":[{"lumoData":"******"}]})"},
      {R"({"lumoData":null})", R"({"lumoData":null})"},
      {R"({"other":"x"})", R"({"other":"x"})"},  // nothing to mask: the text as it came
      {"not json lumoData", "not json lumoData"},
      // A reply that does not parse is still masked, to its end where it breaks off.
      {R"({"roomId":"r1","code":0,"lumoData":"SIGSECRET-0123456789")",
       R"({"roomId":"r1","code":0,"lumoData":"******")"},
      {R"({"roomId":"r1","lumoData":"SIGSECRET-0123456789","code":)",
       R"({"roomId":"r1","lumoData":"******","code":)"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJsonMember(c.text, "lumoData"), c.shown) << c.text;
}

// The search goes on behind the inserted text. With "a" to "aa", looking at the replacement again
// would find a new "a" each time and never end; instead "aaa" becomes six characters. Matches do
// not overlap, so "aaaa" holds "aa" twice, and an empty search text changes nothing.
TEST(ReplaceAll, LeftToRightWithoutRescanningTheReplacement) {
  struct Case {
    std::string target, from, to, expected;
  };
  const Case cases[] = {
      {"a:b:c", ":", "::", "a::b::c"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "b", "bb"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    // ReplaceAll changes its argument in place, so it works on a copy and the message can still
    // show the original.
    std::string target = c.target;
    ReplaceAll(target, c.from, c.to);
    EXPECT_EQ(target, c.expected) << c.target << " " << c.from << " -> " << c.to;
  }
}

// A delimiter at the end closes the last piece and opens no empty one, while a leading or doubled
// delimiter does give an empty piece: ";a;;b;" has four pieces, not five. The delimiter matches
// only as a whole, so ";;" does not split "a;b".
TEST(SplitString, PiecesBetweenDelimiters) {
  EXPECT_THAT(SplitString(";a;;b;", ";"), ElementsAre("", "a", "", "b"));
  EXPECT_THAT(SplitString("a", ";"), ElementsAre("a"));
  EXPECT_THAT(SplitString("a;b", ";;"), ElementsAre("a;b"));
  EXPECT_THAT(SplitString("a;;b;;", ";;"), ElementsAre("a", "b"));
  EXPECT_THAT(SplitString("rtmp://h/a,rtmp://h/b", ","), ElementsAre("rtmp://h/a", "rtmp://h/b"));
  EXPECT_THAT(SplitString(";", ";"), ElementsAre(""));
  EXPECT_THAT(SplitString("", ";"), IsEmpty());
  EXPECT_THAT(SplitString("abc", ""), IsEmpty());
}

// The character at position i counts 36^i, with "a" to "z" standing for 10 to 35. "a1" is 10 + 36
// = 46 and "000001" is 36^5 = 60466176. "zzzzzz" wraps to -2118184961, so a caller must not take
// the result to be positive.
TEST(ProjectIdToNumber, SixCharactersInBase36LeastSignificantFirst) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  const Case cases[] = {
      {"100000", 1},
      {"000001", 60466176},
      {"z00000", 35},
      {"a1", 10 + 1 * 36},
      {"1000009999", 1},                              // only the first six count
      {"zzzzzz", static_cast<int32_t>(2176782335u)},  // 36^6 - 1, beyond int32: negative
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectIdToNumber(c.text), c.expected) << c.text;
  // Null has a result of its own, apart from the 0 of an empty text.
  EXPECT_EQ(ProjectIdToNumber(nullptr), 1111);
}

TEST(ProjectIdToNumber, ShortTextIsNotReadPastItsEnd) {
  // "1" followed by the terminator and then bytes that must not count.
  const char buffer[8] = {'1', '\0', 'z', 'z', 'z', 'z', 'z', 'z'};
  // Reading on to index 2 would add 35 * 36^2 = 45360 for the first "z".
  EXPECT_EQ(ProjectIdToNumber(buffer), 1);
}
