// Typed reads of JSON object members for the configuration records. Each returns
// false when the key holds a value of another type (the target is left as it was);
// a missing key or null leaves the target unchanged and counts as success. Lenient
// readers ignore the result and so skip the bad value; strict ones fail on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/timestamp.h"
#include "core/json.h"

namespace tavrune::config {

bool ReadField(const core::Json& obj, const char* key, std::string* out);
bool ReadField(const core::Json& obj, const char* key, bool* out);
bool ReadField(const core::Json& obj, const char* key, std::int64_t* out);
bool ReadField(const core::Json& obj, const char* key, std::vector<std::string>* out);
bool ReadField(const core::Json& obj, const char* key, std::map<std::string, std::string>* out);
bool ReadField(const core::Json& obj, const char* key, Timestamp* out);

// obj[key] when obj is an object holding a JSON object under key, else null.
const core::Json* ObjectField(const core::Json& obj, const char* key);

core::OrderedJson StringMapJson(const std::map<std::string, std::string>& m);
core::OrderedJson StringListJson(const std::vector<std::string>& v);

}  // namespace tavrune::config
