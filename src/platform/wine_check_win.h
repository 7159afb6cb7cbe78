// For the Windows tests: whether they run under wine, whose emulation differs from Windows
// in a few places that a test can check only on the real system (see docs/windows.md).
#pragma once

#include "platform/win32.h"

namespace tavrune::testsupport {

inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tavrune::testsupport
