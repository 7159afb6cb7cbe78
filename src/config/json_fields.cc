/*
 * Typed readers that copy one JSON member into a C++ value, plus builders that turn string maps
 * and lists into ordered JSON. Each ReadField returns true without touching the output when the
 * key is missing or null. It returns false when the value has the wrong shape, and it writes the
 * output only when the whole value fits.
 */
#include "config/json_fields.h"

#include <limits>

namespace tavrune::config {

namespace {
// The member, or null when obj is no object or the key is missing or null.
const core::Json* Member(const core::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // A null member counts as absent, so "key": null keeps the caller's default.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

bool ReadField(const core::Json& obj, const char* key, std::string* out) {
  const core::Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadField(const core::Json& obj, const char* key, bool* out) {
  const core::Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool ReadField(const core::Json& obj, const char* key, std::int64_t* out) {
  const core::Json* v = Member(obj, key);
  if (v == nullptr) return true;
  // Unsigned values above the int64 maximum are refused rather than wrapped: 9223372036854775808
  // returns false.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *out = static_cast<std::int64_t>(u);
    return true;
  }
  // Floating values such as 3.0 fail this check, so only integers are accepted.
  if (!v->is_number_integer()) return false;
  *out = v->get<std::int64_t>();
  return true;
}

bool ReadField(const core::Json& obj, const char* key, std::vector<std::string>* out) {
  const core::Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // The list is built aside and assigned only when every item is a string, so a mixed array leaves
  // the old value whole.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

bool ReadField(const core::Json& obj, const char* key, std::map<std::string, std::string>* out) {
  const core::Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  // As with lists, one non-string value rejects the whole object and keeps the old map.
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return false;
    m[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(m);
  return true;
}

bool ReadField(const core::Json& obj, const char* key, Timestamp* out) {
  const core::Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  auto t = Timestamp::Parse(v->get<std::string>());
  // A string that Timestamp::Parse rejects counts as a wrong type for the caller.
  if (!t) return false;
  *out = *t;
  return true;
}

const core::Json* ObjectField(const core::Json& obj, const char* key) {
  const core::Json* v = Member(obj, key);
  // A member that is present but is not an object gives null, just as a missing one does.
  return v != nullptr && v->is_object() ? v : nullptr;
}

core::OrderedJson StringMapJson(const std::map<std::string, std::string>& m) {
  // Starting from an empty object gives {} for an empty map rather than a null value, and the keys
  // come out in the map's sorted order.
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

core::OrderedJson StringListJson(const std::vector<std::string>& v) {
  // Starting from an empty array gives [] for an empty list rather than a null value.
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace tavrune::config
