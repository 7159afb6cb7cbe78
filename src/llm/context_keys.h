// Request-context values the gateway client reads.
#pragma once

#include <string>

#include "core/context.h"

namespace tavrune::llm {

// The model routing name of a request ("code", "general", a concrete model id...);
// absent or empty means "auto".
inline const core::ValueKey<std::string> kModelKey{"model"};

// Per-request gateway credentials, read only by Client::NewFromContext.
struct Credentials {
  std::string api_url;
  std::string api_key;
};
inline const core::ValueKey<Credentials> kCredentialsKey{"credentials"};

}  // namespace tavrune::llm
