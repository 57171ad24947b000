// Standard-stream writes on Windows. An anonymous pipe cannot tell how much room its reader has
// left, so a stream that is open counts as ready and a write waits for the reader.
#include <io.h>
#include <windows.h>

#include "os/output.h"

namespace qb {

Writable WaitUntilWritable(int fd, std::chrono::milliseconds) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return Writable::kClosed;
  return Writable::kReady;
}

std::optional<size_t> WriteSome(int fd, std::string_view data) {
  const int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace qb
