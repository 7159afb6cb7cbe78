#include "platform/crypto.h"

#include "platform/win32.h"

#include <bcrypt.h>

namespace tavrune::platform {

namespace {

// The algorithm providers, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags))) return nullptr;
  return h;
}
BCRYPT_ALG_HANDLE Sha1Provider() {
  static BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA1_ALGORITHM, 0);
  return h;
}
BCRYPT_ALG_HANDLE Sha256Provider() {
  static BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, 0);
  return h;
}
BCRYPT_ALG_HANDLE HmacSha256Provider() {
  static BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return h;
}

// One digest; an empty key means a plain hash.
template <std::size_t N>
std::array<std::uint8_t, N> Digest(BCRYPT_ALG_HANDLE alg, std::string_view key, std::string_view data) {
  std::array<std::uint8_t, N> d{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (alg == nullptr) return d;
  auto* key_bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, key.empty() ? nullptr : key_bytes,
                                        static_cast<ULONG>(key.size()), 0))) {
    ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    ::BCryptFinishHash(hash, d.data(), static_cast<ULONG>(N), 0);
    ::BCryptDestroyHash(hash);
  }
  return d;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) { return Digest<20>(Sha1Provider(), {}, data); }

Sha256Digest Sha256(std::string_view data) { return Digest<32>(Sha256Provider(), {}, data); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  // An empty HMAC key is still a key: give BCrypt one zero byte, which HMAC pads to the
  // same block as no key at all.
  static const char kZero = '\0';
  return Digest<32>(HmacSha256Provider(), key.empty() ? std::string_view(&kZero, 1) : key, data);
}

core::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return core::Error("random bytes: the random source failed");
  }
  return out;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace tavrune::platform
