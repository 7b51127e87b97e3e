#pragma once
// The far end's DTLS identity: the certificate it showed in the handshake, hashed and compared with
// the a=fingerprint lines of its description (RFC 8122, RFC 8842). Nothing here touches a connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nodrix {

struct SdpFingerprint {
  std::string algorithm;        // lower case, e.g. "sha-256"
  std::vector<uint8_t> digest;  // the bytes the hex pairs name
};

// The digest size of a hash this side checks fingerprints with (sha-1, sha-224, sha-256, sha-384,
// sha-512; names in lower case), 0 for any other name.
size_t FingerprintDigestSize(const std::string& algorithm);
// md2 and md5: too weak to name an identity; a description that uses them is refused.
bool FingerprintAlgorithmRefused(const std::string& algorithm);

// Whether the certificate (PEM) matches the fingerprints of one description section: of the
// fingerprints whose hash this side checks, those of the strongest hash are taken, and the
// certificate's digest must equal one of them. False with the reason in *why (which names
// algorithms and counts, never the certificate or a digest).
bool CertificateMatches(const std::string& pem, const std::vector<SdpFingerprint>& fingerprints,
                        std::string* why);

}  // namespace nodrix
