// String helpers: printf-style formatting, Go-style %q quoting, trimming, splitting,
// and UTF-8 helpers (strings are UTF-8 bytes; sizes are byte counts).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::core {

// mingw's C++ library formats as C99 does (%zu, %lld), not as the Windows runtime's printf.
#ifdef __MINGW32__
#define TVR_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#else
#define TVR_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#endif

std::string Sprintf(const char* fmt, ...) TVR_PRINTF_FORMAT(1, 2);

// Double-quoted with backslash escapes for quotes, backslashes and non-printable bytes.
std::string Quote(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string TrimRight(std::string_view s, std::string_view cutset);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);

// Number of UTF-8 characters (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);
// The first n UTF-8 characters of s (invalid bytes count one each).
std::string RunePrefix(std::string_view s, std::size_t n);
// The length of the well-formed UTF-8 character of two to four bytes that starts at s[i]
// (no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t MultiByteLength(std::string_view s, std::size_t i);
// The longest prefix of at most max_bytes that does not end inside a character.
std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes);
// Terminal columns of the text (East Asian wide characters count 2).
int DisplayWidth(std::string_view s);
// The text unchanged when it takes at most `cols` columns, else its head and "…" within
// them (cols below 2: unchanged).
std::string FitColumns(std::string_view text, int cols);

}  // namespace tavrune::core
