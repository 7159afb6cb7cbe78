#include "core/u8path.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace tavrune::core {

std::FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
#ifdef _WIN32
  const std::wstring wide = U8Path(path).native();
  if (std::strchr(mode, 'x') != nullptr) {
    // The C runtime's fopen may not know "x": an exclusive create, then a stream on it.
    int flags = _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
    flags |= std::strchr(mode, '+') != nullptr ? _O_RDWR : _O_WRONLY;
    int fd = ::_wopen(wide.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = ::_fdopen(fd, std::strchr(mode, '+') != nullptr ? "w+b" : "wb");
    if (f == nullptr) ::_close(fd);
    return f;
  }
  std::wstring wmode;
  for (const char* c = mode; *c != '\0'; ++c) wmode.push_back(static_cast<wchar_t>(*c));
  return ::_wfopen(wide.c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

int RemovePath(const std::string& path) {
#ifdef _WIN32
  return ::_wremove(U8Path(path).c_str());
#else
  return std::remove(path.c_str());
#endif
}

}  // namespace tavrune::core
