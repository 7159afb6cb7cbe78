/*
 * Computes SHA-1, SHA-256 and HMAC-SHA-256 digests through OpenSSL's one-shot functions, draws
 * random bytes from RAND_bytes, and renders bytes as lower-case hex.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/crypto.h"

namespace tavrune::platform {

Sha1Digest Sha1(std::string_view data) {
  Sha1Digest d{};
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest d{};
  // Receives the length HMAC wrote, 32 for SHA-256; the digest array already has that size, so the
  // value is not read afterwards.
  unsigned int len = 0;
  ::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), d.data(), &len);
  return d;
}

core::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // The n > 0 test lets RandomBytes(0) return an empty string without touching the random source.
  if (n > 0 && ::RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return core::Error("random bytes: the random source failed");
  }
  return out;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  // High nibble first: the byte 0xa9 gives 'a' then '9', so n bytes become 2n characters.
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace tavrune::platform
