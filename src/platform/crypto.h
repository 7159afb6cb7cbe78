// Digests and random bytes from the system's crypto: OpenSSL's libcrypto on POSIX,
// BCrypt (CNG) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrune::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest Sha1(std::string_view data);
Sha256Digest Sha256(std::string_view data);
// HMAC with SHA-256 of data under key.
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// n bytes from the system's cryptographic random source.
core::Result<std::string> RandomBytes(std::size_t n);

// Lower-case hexadecimal of bytes.
std::string Hex(const std::uint8_t* bytes, std::size_t n);
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& digest) {
  return Hex(digest.data(), N);
}

}  // namespace tavrune::platform
