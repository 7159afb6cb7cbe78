#include "platform/open_url.h"

#include "core/strings.h"
#include "platform/win32.h"

#include <objbase.h>
#include <shellapi.h>

namespace tavrune::platform {

core::Status OpenURL(const std::string& url) {
  // The shell's open verb hands the URL to the registered application as one string:
  // no command interpreter parses it. The shell needs COM on this thread; a thread that
  // already has it in another mode is fine too.
  std::wstring wurl = win::Widen(url);
  HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wurl.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ::ShellExecuteExW(&info);
  DWORD err = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(co)) ::CoUninitialize();
  if (!ok) {
    core::ErrorKind kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_NO_ASSOCIATION)
                               ? core::ErrorKind::kNotFound
                               : core::ErrorKind::kUnknown;
    return core::Error(core::Sprintf("open %s: %s", core::Quote(url).c_str(), win::ErrorText(err).c_str()), kind);
  }
  return core::Ok();
}

}  // namespace tavrune::platform
