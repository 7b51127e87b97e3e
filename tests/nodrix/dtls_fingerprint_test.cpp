// The far end's DTLS certificate against the fingerprints of its description, as a connection checks
// it in the handshake: the fingerprints are read from description text, the certificate is a fixed
// PEM whose digests openssl printed.
#include <gtest/gtest.h>

#include <string>

#include "webrtc/dtls_fingerprint.h"
#include "webrtc/sdp_text.h"

namespace {

const char* const kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeTCCAR+gAwIBAgIUZhwh+jY4vaQAxtsGheFkD1ye6tQwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHZmFyLWVuZDAeFw0yNjEyMTUwNzMzMzZaFw0zNjEyMTIwNzMz\n"
    "MzZaMBIxEDAOBgNVBAMMB2Zhci1lbmQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AAQCDzlVwjgG1ixmcKq8bzYjTcfROZ7uSX+1DNaYC1gOA3J7+/H2EHMvIxrV3JYy\n"
    "+S8I8Xe/7r8HB0YDZ+arq23Ho1MwUTAdBgNVHQ4EFgQU31TX5Ovha2KMEEXXVKlQ\n"
    "AfUWExowHwYDVR0jBBgwFoAU31TX5Ovha2KMEEXXVKlQAfUWExowDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBkbhrajrgLpZva9qfB1ZNtoFKlZ2Fp\n"
    "T++pvBe/+8sfbQIhAJbF2zxKD9pkwW1Uqx2Qfk//YAuVQhtlY2JZoc+LqwyS\n"
    "-----END CERTIFICATE-----\n";

// `openssl x509 -fingerprint` of the certificate above.
const std::string kSha1 = "sha-1 FA:97:0E:3B:62:A3:32:18:3D:1F:71:9B:74:7A:D8:E2:71:49:67:7B";
const std::string kSha256 =
    "sha-256 8B:89:5E:92:F1:C2:A0:A5:11:F0:AE:B1:7D:53:EB:1F:B8:50:84:02:BE:AB:F5:FB:63:11:5F:38:86:69:1E:7A";
const std::string kSha512 =
    "SHA-512 a3:b3:46:ea:c6:1c:35:9c:e2:5e:b9:6a:68:b7:37:69:2f:d3:04:3f:83:79:18:c9:14:bf:9d:32:c1:64:79:4f:"
    "d0:55:05:f1:f2:12:84:f2:2f:2e:95:54:f6:07:a1:fd:d7:6e:10:44:ce:25:8c:99:71:d9:a7:f5:7f:62:26:54";
// Another certificate's.
const std::string kOtherSha256 =
    "sha-256 90:9B:AD:CB:61:D3:8E:45:84:29:57:FF:F0:2F:AB:91:63:D9:A7:59:BF:D4:68:8B:CA:6A:A7:7C:13:4A:91:D0";
const std::string kOtherSha1 = "sha-1 00:97:0E:3B:62:A3:32:18:3D:1F:71:9B:74:7A:D8:E2:71:49:67:7B";

// The fingerprints one section of a description names, read as a connection reads them.
std::vector<nodrix::SdpFingerprint> Named(const std::vector<std::string>& values) {
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:q1w2e3r4t5y6u7i8o9p0a1s2\r\n";
  for (const auto& v : values) text += "a=fingerprint:" + v + "\r\n";
  nodrix::SdpView view;
  std::string error;
  EXPECT_TRUE(nodrix::ParseSdp(text, &view, &error)) << error;
  return view.media.empty() ? std::vector<nodrix::SdpFingerprint>() : view.media[0].fingerprints;
}

TEST(DtlsFingerprint, TheStrongestNamedHashDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> fingerprints;
    bool matches;
    const char* reason;  // words of the refusal
  };
  const Case cases[] = {
      {"its sha-256", {kSha256}, true, ""},
      {"its sha-1", {kSha1}, true, ""},
      {"its sha-512, written in other cases", {kSha512}, true, ""},
      {"one of two certificates' sha-256", {kOtherSha256, kSha256}, true, ""},
      {"its sha-256 beside a wrong sha-1", {kOtherSha1, kSha256}, true, ""},
      {"another certificate's", {kOtherSha256}, false, "matches none of the 1 sha-256 fingerprint"},
      // A weaker hash that matches does not stand in for the strongest one named.
      {"its sha-1 beside another's sha-256", {kSha1, kOtherSha256}, false, "sha-256 digest matches none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(nodrix::CertificateMatches(kCertificate, Named(c.fingerprints), &why), c.matches) << why;
    if (!c.matches) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      EXPECT_EQ(why.find("8B:89"), std::string::npos) << why;
      EXPECT_EQ(why.find("CERTIFICATE"), std::string::npos) << why;
    }
  }
}

TEST(DtlsFingerprint, NoReadableCertificateOrNoCheckedHashMatchesNothing) {
  std::string why;
  EXPECT_FALSE(nodrix::CertificateMatches("", Named({kSha256}), &why));
  EXPECT_NE(why.find("no readable certificate"), std::string::npos) << why;
  std::string cut = kCertificate;
  cut.erase(100, 40);
  EXPECT_FALSE(nodrix::CertificateMatches(cut, Named({kSha256}), &why));
  EXPECT_FALSE(nodrix::CertificateMatches(kCertificate, {}, &why));
  EXPECT_NE(why.find("no fingerprint of a hash"), std::string::npos) << why;
  EXPECT_FALSE(nodrix::CertificateMatches(kCertificate, {{"sha3-256", std::vector<uint8_t>(32)}}, &why));
}

}  // namespace
