// The state of one channel shared by the connection (which feeds it from the server's messages)
// and the Channel handle (which the application reads and writes). Window accounting lives here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "common/error.h"
#include "ssh/notifier.h"
#include "ssh/receive_window.h"

namespace qb::ssh {

// Received channel data waiting for the application: a ring that grows on demand up to the
// receive window, which bounds it.
class ByteRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Write(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (size_ + n > buffer_.size()) Grow(size_ + n);
    const size_t tail = (head_ + size_) % buffer_.size();
    const size_t first = std::min(n, buffer_.size() - tail);
    std::memcpy(buffer_.data() + tail, data, first);
    std::memcpy(buffer_.data(), data + first, n - first);
    size_ += n;
  }

  size_t Read(uint8_t* out, size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    const size_t first = std::min(n, buffer_.size() - head_);
    std::memcpy(out, buffer_.data() + head_, first);
    std::memcpy(out + first, buffer_.data(), n - first);
    head_ = size_ == n ? 0 : (head_ + n) % buffer_.size();
    size_ -= n;
    return n;
  }

 private:
  void Grow(size_t needed) {
    // Small at first: an interactive channel queues a few KiB now and then and keeps the ring
    // while it lives, whereas a bulk transfer doubles it to its working size in a few steps.
    std::vector<uint8_t> bigger(std::max({needed, buffer_.size() * 2, size_t{4 * 1024}}));
    const size_t n = size_;
    if (n > 0) Read(bigger.data(), n);
    buffer_.swap(bigger);
    head_ = 0;
    size_ = n;
  }

  std::vector<uint8_t> buffer_;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct ChannelState {
  explicit ChannelState(const asio::any_io_executor& executor)
      : window(std::chrono::steady_clock::now()), readable(executor), writable(executor) {}

  enum class Phase { kOpening, kOpen, kRejected };

  uint32_t local_id = 0;
  uint32_t remote_id = 0;
  Phase phase = Phase::kOpening;
  std::optional<Error> open_error;

  // Receiving: data the application has not read, what the server may still send, and what was
  // read but not yet returned to the server with WINDOW_ADJUST. Their sum is window.size().
  ReceiveWindowSizer window;
  ByteRing received;
  // The buffer of a reader waiting for data, and how much arrived straight into it meanwhile:
  // that saves a copy through the ring, and an idle channel needs no ring at all.
  asio::mutable_buffer waiting_reader;
  size_t delivered = 0;
  uint32_t receive_window = 0;
  uint32_t consumed_unreturned = 0;
  bool eof_received = false;
  bool close_received = false;

  // Sending: what the server lets us send, in packets of at most max_packet bytes.
  uint64_t send_window = 0;
  uint32_t max_packet = 0;
  bool eof_sent = false;
  bool close_sent = false;

  bool closed_locally = false;
  bool connection_ended = false;

  // Data for the application: into the waiting reader's buffer while it has room and nothing
  // is queued before it, the rest into the ring.
  void Deliver(const uint8_t* data, size_t n) {
    if (received.empty() && delivered < waiting_reader.size()) {
      const size_t direct = std::min(n, waiting_reader.size() - delivered);
      std::memcpy(static_cast<uint8_t*>(waiting_reader.data()) + delivered, data, direct);
      delivered += direct;
      data += direct;
      n -= direct;
    }
    received.Write(data, n);
  }

  Notifier readable;
  // Wakes writers (window, close) and the opener (confirmation or rejection).
  Notifier writable;
};

}  // namespace qb::ssh
