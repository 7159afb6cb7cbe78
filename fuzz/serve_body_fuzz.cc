// The serve mode's request body reader and the connection URI it may carry: any body gives
// a request or a decode error, never a crash; a decoded request's fields are what a JSON
// object held under their keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/serve.h"
#include "diag/log.h"

using namespace tavrune;

// The diagnostic log goes nowhere, as in command-line use.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  diag::DiscardDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = app::decodeRunRequest(body);
  if (req.ok()) {
    // Every field came out of the body's text (or is empty).
    for (const auto* field : {&req->Prompt, &req->SessionID, &req->WorkDir, &req->Connect, &req->ContextHint}) {
      if (field->size() > size) std::abort();
    }
    auto [pipe, token] = app::parseServeConnectURI(req->Connect);
    if (pipe.size() > req->Connect.size() || token.size() > req->Connect.size()) std::abort();
  } else if (req.error().kind() != core::ErrorKind::kDecode) {
    std::abort();
  }
  (void)app::parseServeConnectURI(body);
  return 0;
}
