/*
 * Opens and removes files named by UTF-8 paths. On Windows the text is widened through U8Path and
 * the wide C runtime calls are used; elsewhere the bytes go straight to fopen, open and remove.
 * OpenPrivateFile adds owner-only permissions on POSIX.
 */
#include "core/u8path.h"

#include "core/private_file.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrune::core {

std::FILE* OpenFile(const std::string& path, const char* mode) {
  // A NUL inside the string would cut the path short at c_str(), so such paths fail with EINVAL
  // rather than naming a different file.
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
    // The stream's mode follows the access flags chosen above; when fdopen fails the descriptor is
    // closed so it does not leak.
    std::FILE* f = ::_fdopen(fd, std::strchr(mode, '+') != nullptr ? "w+b" : "wb");
    if (f == nullptr) ::_close(fd);
    return f;
  }
  std::wstring wmode;
  // Mode characters are ASCII, so widening each char on its own keeps them intact.
  for (const char* c = mode; *c != '\0'; ++c) wmode.push_back(static_cast<wchar_t>(*c));
  return ::_wfopen(wide.c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::FILE* OpenPrivateFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  return OpenFile(path, mode);
#else
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags = O_CREAT | O_CLOEXEC | (plus ? O_RDWR : O_WRONLY);
  std::string fmode;
  // Only a leading 'a' appends; every other mode truncates, and an 'x' adds O_EXCL so an existing
  // file fails with EEXIST.
  if (mode[0] == 'a') {
    flags |= O_APPEND;
    fmode = plus ? "a+" : "a";
  } else {
    flags |= O_TRUNC;
    if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    fmode = plus ? "w+" : "w";
  }
  // The 0600 permissions apply only when the file is created; an existing file keeps its own.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  // fmode matches the open flags so the stream asks for no access the descriptor lacks.
  std::FILE* f = ::fdopen(fd, fmode.c_str());
  if (f == nullptr) ::close(fd);
  return f;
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
