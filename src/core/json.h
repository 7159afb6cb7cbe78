// JSON helpers around nlohmann::json: encoding never throws on bad UTF-8, decoding
// returns nothing instead of throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrune::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact (indent < 0) or indented encoding; invalid UTF-8 is replaced, never thrown.
std::string Dump(const Json& j, int indent = -1);
std::string Dump(const OrderedJson& j, int indent = -1);
std::optional<Json> ParseJson(std::string_view text);
// Appends s as a JSON string, exactly as Dump writes a string value.
void AppendJsonString(std::string& out, std::string_view s);

// Typed reads that fall back when the key is missing or of another type.
std::string GetString(const Json& obj, const char* key, std::string fallback = "");
std::int64_t GetInt(const Json& obj, const char* key, std::int64_t fallback = 0);
double GetDouble(const Json& obj, const char* key, double fallback = 0);
bool GetBool(const Json& obj, const char* key, bool fallback = false);

}  // namespace tavrune::core
