// The gateway's model pool: which instances are ready, booting or asleep, and a polling
// loop that reports the pool while an instance boots. The cold-start notice of the run
// loop is built on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "llm/http_client.h"

namespace tavrune::llm {

class Client;

inline constexpr std::chrono::seconds kPoolStatusTimeout{5};
inline constexpr std::chrono::seconds kDefaultWarmingPollInterval{7};
inline constexpr const char* kPoolStatusPath = "/api/v1/llm/status";

struct InstanceStatus {
  std::string InstanceID;  // "instance_id"
  std::string Name;        // names the model size and the accelerator
  std::string Status;      // "ready", "starting", "warming"; anything else counts as offline
  bool IsWarm = false;     // "is_warm"
  std::vector<std::string> Capabilities;
};

// Some instance is "ready".
bool AnyReady(const std::vector<InstanceStatus>& instances);
// Some instance is "starting" or "warming".
bool AnyBooting(const std::vector<InstanceStatus>& instances);
// The list is non-empty and no instance is ready, starting or warming.
bool AllOffline(const std::vector<InstanceStatus>& instances);
// "backup" when a booting instance's name holds "e4b", " l4" or "(l4" (any case), else
// "main" when one holds "26b", "32b" or "l40s", else "".
std::string classifyRole(const std::vector<InstanceStatus>& instances);

// The reply of the status endpoint: {"instances": [...]}.
struct PoolStatus {
  std::vector<InstanceStatus> Instances;
  bool AnyReady() const { return llm::AnyReady(Instances); }
  bool AnyBooting() const { return llm::AnyBooting(Instances); }
  bool AllOffline() const { return llm::AllOffline(Instances); }
};

// Decodes a status reply; wrongly typed fields are errors, a missing or null list is empty.
core::Result<PoolStatus> DecodePoolStatus(const core::Json& reply);

// Told of every successful poll: the derived facts, the role of the booting instances and
// the seconds since polling began.
using WarmingPollFunc =
    std::function<void(bool all_offline, bool any_booting, bool any_ready, const std::string& role, double elapsed_s)>;

// The status endpoint of one gateway.
class PoolClient {
 public:
  // Shares the client's connections; the client must outlive this.
  explicit PoolClient(Client& client);
  // `http` must outlive this.
  PoolClient(std::string api_url, std::string api_key, HttpClient& http);

  // GET the pool status within 5 s. Errors: "status request failed: ..." (transport), the
  // unauthorized error (401), "status HTTP %d" (other statuses of 400 and above),
  // "status decode: ..." (a body that is not a status reply).
  core::Result<std::vector<InstanceStatus>> Status(const core::Ctx& ctx);

  // Polls at once and then every `interval` (7 s when zero or negative) until a poll finds
  // a ready instance or ctx ends. A failed poll is skipped without a callback. Waits and
  // elapsed time come from `clock`.
  void PollWarming(const core::Ctx& ctx, std::chrono::nanoseconds interval, const WarmingPollFunc& callback,
                   core::Clock& clock = core::SystemClock());

 private:
  std::string api_url_;
  std::string api_key_;
  HttpClient* http_;
};

}  // namespace tavrune::llm
