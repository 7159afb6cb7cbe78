// Binds the handlers of every tool family to the built-in definitions. Called once at
// start-up, before the first registry is built (tests call it too).
#pragma once

namespace tavrune::tools {

void BindFamilies();

}  // namespace tavrune::tools
