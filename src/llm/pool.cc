/*
 * Decodes the gateway's pool-status reply into InstanceStatus records, derives ready, booting and
 * offline facts and a role from them, and polls the endpoint until an instance is ready. Status
 * sends an authorized GET under a 5 s timeout and decodes the first JSON value of the body. It
 * reports transport failures, 401, other error statuses and decode failures as distinct errors.
 * PollWarming calls Status repeatedly, passes each successful poll to the callback and sleeps on
 * the injected clock between polls. Decoding is strict on types: a wrongly typed field fails,
 * while an absent or null field keeps its default.
 */
#include "llm/pool.h"

#include <sstream>
#include <utility>

#include "core/strings.h"
#include "llm/client.h"
#include "llm/retry.h"

namespace tavrune::llm {

namespace {

// Matches exactly, so statuses such as "stopped" or "" are neither booting nor ready.
bool IsBooting(const InstanceStatus& inst) { return inst.Status == "starting" || inst.Status == "warming"; }

// Decode errors carry kDecode so callers can tell them apart from transport errors.
core::Error DecodeError(const std::string& what) { return core::Error(what, core::ErrorKind::kDecode); }

// A string field: absent or null reads as empty, any other type is an error.
core::Status ReadString(const core::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves `out` untouched in this case, so the field keeps its default empty string.
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return DecodeError(core::Sprintf("field %s: not a string", key));
  out = it->get<std::string>();
  return core::Ok();
}

core::Result<InstanceStatus> DecodeInstance(const core::Json& j) {
  InstanceStatus inst;
  // A null instance decodes to a default record rather than an error.
  if (j.is_null()) return inst;
  if (!j.is_object()) return DecodeError("instance: not an object");
  // Each JSON key is paired with the member it fills. The first wrongly typed field ends decoding
  // with its error.
  for (auto [key, field] : {std::pair{"instance_id", &inst.InstanceID}, std::pair{"name", &inst.Name},
                            std::pair{"status", &inst.Status}}) {
    if (auto st = ReadString(j, key, *field); !st.ok()) return st.error();
  }
  if (auto it = j.find("is_warm"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return DecodeError("field is_warm: not a boolean");
    inst.IsWarm = it->get<bool>();
  }
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return DecodeError("field capabilities: not a list");
    // Any element that is not a string fails the whole instance; for example, ["chat", 1] is an
    // error.
    for (const auto& c : *it) {
      if (!c.is_string()) return DecodeError("field capabilities: not a list of strings");
      inst.Capabilities.push_back(c.get<std::string>());
    }
  }
  return inst;
}

// The first JSON value of the body, as a streaming decoder reads it.
core::Result<core::Json> FirstValue(const std::string& body) {
  // An empty or whitespace-only body gives an end-of-input error, which Status wraps as "status
  // decode: EOF".
  if (core::TrimSpace(body).empty()) return core::Error("EOF", core::ErrorKind::kEndOfInput);
  std::istringstream in(body);
  core::Json j;
  try {
    in >> j;
  } catch (const core::Json::exception& e) {
    return DecodeError(e.what());
  }
  return j;
}

}  // namespace

bool AnyReady(const std::vector<InstanceStatus>& instances) {
  for (const auto& inst : instances) {
    if (inst.Status == "ready") return true;
  }
  return false;
}

bool AnyBooting(const std::vector<InstanceStatus>& instances) {
  for (const auto& inst : instances) {
    if (IsBooting(inst)) return true;
  }
  return false;
}

// An empty list is not offline, so an empty pool is never reported as asleep.
bool AllOffline(const std::vector<InstanceStatus>& instances) {
  return !instances.empty() && !AnyReady(instances) && !AnyBooting(instances);
}

std::string classifyRole(const std::vector<InstanceStatus>& instances) {
  bool main = false;
  for (const auto& inst : instances) {
    // Only booting instances count, and names are lowercased before matching.
    if (!IsBooting(inst)) continue;
    const std::string name = core::ToLower(inst.Name);
    // Returns at the first backup match, so backup wins over main whatever the order. For example,
    // "qwen 32B (L40S)" lowercases to "qwen 32b (l40s)", which holds "(l4".
    if (core::Contains(name, "e4b") || core::Contains(name, " l4") || core::Contains(name, "(l4")) return "backup";
    if (core::Contains(name, "26b") || core::Contains(name, "32b") || core::Contains(name, "l40s")) main = true;
  }
  return main ? "main" : "";
}

core::Result<PoolStatus> DecodePoolStatus(const core::Json& reply) {
  PoolStatus out;
  // A null reply, or a missing or null "instances" field, gives an empty pool. One bad instance
  // fails the whole reply.
  if (reply.is_null()) return out;
  if (!reply.is_object()) return DecodeError("reply: not an object");
  auto it = reply.find("instances");
  if (it == reply.end() || it->is_null()) return out;
  if (!it->is_array()) return DecodeError("field instances: not a list");
  for (const auto& j : *it) {
    auto inst = DecodeInstance(j);
    if (!inst.ok()) return inst.error();
    out.Instances.push_back(std::move(*inst));
  }
  return out;
}

// Uses the URL exactly as APIURL() returns it, while the other constructor passes its URL through
// GatewayRoot. Both store a borrowed HttpClient pointer.
PoolClient::PoolClient(Client& client) : api_url_(client.APIURL()), api_key_(client.APIKey()), http_(&client.Http()) {}

PoolClient::PoolClient(std::string api_url, std::string api_key, HttpClient& http)
    : api_url_(GatewayRoot(api_url)), api_key_(std::move(api_key)), http_(&http) {}

core::Result<std::vector<InstanceStatus>> PoolClient::Status(const core::Ctx& ctx) {
  // The timeout context is derived from ctx, so cancelling the caller's context also ends the
  // request. The guard cancels the timeout context on every return path.
  core::CancelCtx timed = core::WithTimeout(ctx, kPoolStatusTimeout);
  struct CancelOnExit {
    std::function<void()> cancel;
    ~CancelOnExit() { cancel(); }
  } guard{timed.cancel};

  HttpRequest req;
  req.method = "GET";
  req.url = api_url_ + kPoolStatusPath;
  req.headers = {{"Authorization", "Bearer " + api_key_}, {"Accept", "application/json"}};
  auto reply = http_->Do(timed.ctx, req);
  if (!reply.ok()) return core::Wrap("status request failed", reply.error());
  // Checked before the general 400-and-above branch so that 401 gets the unauthorized error.
  if (reply->head.status == 401) return ErrUnauthorized();
  if (reply->head.status >= 400) return core::Error(core::Sprintf("status HTTP %d", reply->head.status));
  auto json = FirstValue(reply->body);
  if (!json.ok()) return core::Wrap("status decode", json.error());
  auto status = DecodePoolStatus(*json);
  if (!status.ok()) return core::Wrap("status decode", status.error());
  return std::move(status->Instances);
}

void PoolClient::PollWarming(const core::Ctx& ctx, std::chrono::nanoseconds interval, const WarmingPollFunc& callback,
                             core::Clock& clock) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultWarmingPollInterval;
  // Start and elapsed times come from the injected clock, so a test clock controls the seconds
  // reported.
  const auto start = clock.Now();
  while (!ctx->Done()) {
    // Each poll gets its own 5 s timeout inside Status.
    auto instances = Status(ctx);
    // A failed poll gives no callback, but the loop still sleeps and tries again.
    if (instances.ok()) {
      const bool ready = AnyReady(*instances);
      if (callback) {
        // Elapsed time is in seconds as a double; for example, the third poll after two 7 s sleeps
        // reports 14.0.
        std::chrono::duration<double> elapsed = clock.Now() - start;
        callback(AllOffline(*instances), AnyBooting(*instances), ready, classifyRole(*instances), elapsed.count());
      }
      // Returns without sleeping once an instance is ready.
      if (ready) return;
    }
    // A false return from Sleep means ctx has ended, so polling stops.
    if (!clock.Sleep(ctx, interval)) return;
  }
}

}  // namespace tavrune::llm
