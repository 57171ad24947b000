// The operating-system helpers on Windows: paths and environment values go through the
// wide-character API, so that names outside the ANSI code page work.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "os/system.h"

namespace qb {
namespace {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

}  // namespace

std::string EnvironmentValue(const char* name) {
  const wchar_t* value = _wgetenv(Wide(name).c_str());
  return value ? Utf8(value) : "";
}

Result<FileDescriptor> OpenForAppend(const std::string& path) {
  FileDescriptor fd(
      ::_wopen(Wide(path).c_str(), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (!fd) return Error("open " + path + ": " + SystemErrorText(errno));
  return fd;
}

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  const auto fail = [&](const std::string& why) -> Result<std::string> { return Error("read " + path + ": " + why); };
  // Windows cannot open a directory as a file: say what it is, as on other systems.
  if (PathExists(path) && !PathExists(path, false)) return fail(SystemErrorText(EISDIR));
  const FileDescriptor fd(::_wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) return Error("open " + path + ": " + SystemErrorText(errno));
  struct _stat64 st {};
  if (::_fstat64(fd.get(), &st) != 0) return fail(SystemErrorText(errno));
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > limit) return fail(too_large);
  std::string content;
  char buf[65536];
  for (;;) {
    const int n = ::_read(fd.get(), buf, sizeof buf);
    if (n < 0) return fail(SystemErrorText(errno));
    if (n == 0) break;
    // The file may grow after the size was read.
    if (content.size() + static_cast<size_t>(n) > limit) return fail(too_large);
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

void PrepareProcess() {
  // The C library's text mode would turn each "\n" into "\r\n" and stop reading at a Ctrl-Z.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

}  // namespace qb
