/*
 * Reads the run's registry, permission engine, input function and mode from a call context, giving
 * an empty pointer, nullptr or the default mode when the context is null or lacks the key.
 */
#include "tools/context_keys.h"

namespace tavrune::tools {

std::shared_ptr<Registry> RegistryFrom(const core::Ctx& ctx) {
  if (!ctx) return nullptr;
  return ctx->ValueOr(registryKeyType, std::shared_ptr<Registry>());
}

std::shared_ptr<policy::Engine> EngineFrom(const core::Ctx& ctx) {
  if (!ctx) return nullptr;
  return ctx->ValueOr(engineKeyType, std::shared_ptr<policy::Engine>());
}

const InputFunc* InputFrom(const core::Ctx& ctx) {
  if (!ctx) return nullptr;
  const InputFunc* fn = ctx->Value(inputKeyType);
  // A function that is stored but empty counts as absent, so a caller can invoke a non-null result
  // directly.
  return (fn != nullptr && *fn) ? fn : nullptr;
}

policy::Mode ModeFrom(const core::Ctx& ctx) {
  if (!ctx) return policy::Mode::kDefault;
  return ctx->ValueOr(modeKeyType, policy::Mode::kDefault);
}

}  // namespace tavrune::tools
