// Writing to the process's standard streams without ever blocking for good on their reader.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qb {

inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

enum class Writable { kReady, kNotYet, kClosed };

// Waits at most `limit` until `fd` takes at least a small write without blocking.
Writable WaitUntilWritable(int fd, std::chrono::milliseconds limit);

// One write of `data`: the bytes taken (maybe fewer), or nothing on an error other than an
// interruption.
std::optional<size_t> WriteSome(int fd, std::string_view data);

// Writes `data` whole, unless the reader takes nothing for `limit` (then the rest is left).
void WriteWithin(int fd, std::string_view data, std::chrono::milliseconds limit);

// Writes `data` whole, blocking as long as the reader makes it; gives up at the first error.
void WriteAll(int fd, std::string_view data);

}  // namespace qb
