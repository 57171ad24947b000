#include "log/console.h"

#include <utility>

#include "common/go_format.h"
#include "os/output.h"

namespace qb {
namespace {

// A pipe that reported room takes this much without blocking.
constexpr size_t kChunkBytes = 4096;
// How often a writer waiting for its reader looks whether it should give up.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

Console::Console(Options options) : options_(options), thread_([this] { Run(); }) {}

Console::~Console() { Stop(std::chrono::seconds(2)); }

void Console::Write(Stream stream, std::string_view text) {
  std::lock_guard lock(mu_);
  if (stopping_ || queued_bytes_ + text.size() > options_.capacity_bytes) {
    ++dropped_total_;
    if (!stopping_) ++dropped_unreported_;
    return;
  }
  queue_.push_back(Entry{stream, std::string(text)});
  queued_bytes_ += text.size();
  changed_.notify_all();
}

uint64_t Console::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

void Console::Stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, limit, [this] { return finished_; })) give_up_ = true;
  }
  std::lock_guard lock(join_mu_);
  thread_.Join();
}

void Console::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || dropped_unreported_ > 0 || stopping_; });
    std::string text;
    int fd = options_.out_fd;
    if (!queue_.empty()) {
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= entry.text.size();
      text = std::move(entry.text);
      if (entry.stream == Stream::kErr) fd = options_.err_fd;
    } else if (dropped_unreported_ > 0) {
      // The reader has caught up: say once what it missed.
      text = Sprintf("… %d console lines dropped\n", std::exchange(dropped_unreported_, 0));
    } else {
      break;  // stopping, and everything is out
    }
    lock.unlock();
    const bool written = WriteOut(fd, text);
    lock.lock();
    if (!written) break;
  }
  finished_ = true;
  changed_.notify_all();
}

bool Console::WriteOut(int fd, std::string_view text) {
  while (!text.empty()) {
    if (give_up_) return false;
    switch (WaitUntilWritable(fd, kPollInterval)) {
      case Writable::kNotYet: continue;
      case Writable::kClosed: return true;  // nobody reads any more: nothing to wait for
      case Writable::kReady: break;
    }
    auto written = WriteSome(fd, text.substr(0, kChunkBytes));
    if (!written) return true;  // nowhere left to report a failing console
    text.remove_prefix(*written);
  }
  return true;
}

}  // namespace qb
