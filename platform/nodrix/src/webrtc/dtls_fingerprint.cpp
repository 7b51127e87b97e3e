#include "webrtc/dtls_fingerprint.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace nodrix {
namespace {

struct FingerprintHash {
  const char* name;
  const EVP_MD* (*md)();
  size_t size;
};

const FingerprintHash kFingerprintHashes[] = {
    {"sha-1", EVP_sha1, 20},     {"sha-224", EVP_sha224, 28}, {"sha-256", EVP_sha256, 32},
    {"sha-384", EVP_sha384, 48}, {"sha-512", EVP_sha512, 64},
};

const FingerprintHash* HashNamed(const std::string& algorithm) {
  for (const auto& h : kFingerprintHashes) {
    if (algorithm == h.name) return &h;
  }
  return nullptr;
}

// The certificate's DER encoding, empty when the text holds no certificate.
std::vector<uint8_t> CertificateDer(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return {};
  const int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509(cert.get(), &out) != size) return {};
  return der;
}

}  // namespace

size_t FingerprintDigestSize(const std::string& algorithm) {
  const FingerprintHash* h = HashNamed(algorithm);
  return h ? h->size : 0;
}

bool FingerprintAlgorithmRefused(const std::string& algorithm) {
  return algorithm == "md5" || algorithm == "md2";
}

bool CertificateMatches(const std::string& pem, const std::vector<SdpFingerprint>& fingerprints,
                        std::string* why) {
  const FingerprintHash* strongest = nullptr;
  for (const auto& f : fingerprints) {
    const FingerprintHash* h = HashNamed(f.algorithm);
    if (h && (!strongest || h->size > strongest->size)) strongest = h;
  }
  if (!strongest) {
    *why = "the description has no fingerprint of a hash this side checks";
    return false;
  }
  const std::vector<uint8_t> der = CertificateDer(pem);
  if (der.empty()) {
    *why = "the far end showed no readable certificate";
    return false;
  }
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &size, strongest->md(), nullptr) != 1 ||
      size != strongest->size) {
    *why = std::string("the certificate could not be hashed with ") + strongest->name;
    return false;
  }
  digest.resize(size);
  size_t compared = 0;
  for (const auto& f : fingerprints) {
    if (f.algorithm != strongest->name) continue;
    ++compared;
    if (f.digest == digest) return true;
  }
  *why = std::string("the certificate's ") + strongest->name + " digest matches none of the " +
         std::to_string(compared) + " " + strongest->name + " fingerprint(s) of the description";
  return false;
}

}  // namespace nodrix
