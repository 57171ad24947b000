// The console of a running bridge: standard output (and the bridge's own standard-error notes)
// written by a thread of its own, so that a caller who does not read them never holds up the
// tunnels or the signal path.
//
// Threading: Write may be called from any thread and never blocks on the reader. The writer
// thread is owned by the Console; Stop (or the destructor) ends it within a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "common/stop_token.h"

namespace qb {

class Console {
 public:
  enum class Stream { kOut, kErr };

  struct Options {
    int out_fd;
    int err_fd;
    // Bytes that may wait for the reader; beyond them texts are dropped and counted.
    size_t capacity_bytes = 64 * 1024;
  };

  explicit Console(Options options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Queues `text`, or counts it as dropped when the reader is too far behind.
  void Write(Stream stream, std::string_view text);

  // Writes what is queued, waiting at most `limit` for a reader, then ends the writer thread.
  // Later writes are dropped. Safe to call more than once.
  void Stop(std::chrono::milliseconds limit);

  // How many texts were dropped so far (for tests and the report line).
  uint64_t dropped() const;

 private:
  struct Entry {
    Stream stream;
    std::string text;
  };

  void Run();
  // Writes `text` whole unless the writer is told to give up meanwhile.
  bool WriteOut(int fd, std::string_view text);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_total_ = 0;
  uint64_t dropped_unreported_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::atomic<bool> give_up_ = false;
  std::mutex join_mu_;  // Stop may come from two threads at once
  JoiningThread thread_;
};

}  // namespace qb
