/*
 * Reads typed values out of a tool's argument object. Each reader first looks the key up through
 * Find, which gives null when the args are not an object or the key is absent. It then accepts
 * only its own JSON kind and otherwise returns the fallback, or false for booleans.
 */
#include "tools/args.h"

#include <cmath>
#include <limits>

namespace tavrune::tools {

namespace {
const core::Json* Find(const Args& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::string strArg(const Args& args, const std::string& key, const std::string& fallback) {
  const core::Json* v = Find(args, key);
  if (v == nullptr || !v->is_string()) return fallback;
  return v->get<std::string>();
}

std::int64_t intArg(const Args& args, const std::string& key, std::int64_t fallback) {
  const core::Json* v = Find(args, key);
  if (v == nullptr) return fallback;
  // Unsigned values above the int64 maximum saturate to it; 18446744073709551615 gives
  // 9223372036854775807.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    // Truncation comes before the range checks, so 2.9 gives 2 and -2.9 gives -2. A NaN stays NaN
    // after trunc and gives the fallback.
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return fallback;
    // Out-of-range floats saturate instead of overflowing.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    // This literal is exactly the int64 minimum, so it catches -infinity and anything lower. The
    // literal in the upper check rounds to 2^63, one past the maximum, so the cast below only sees
    // values that fit.
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return fallback;
}

bool boolArg(const Args& args, const std::string& key) {
  const core::Json* v = Find(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace tavrune::tools
