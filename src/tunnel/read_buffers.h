// The read buffers of a pipe's directions: a small one of its own while a direction waits, a
// large one lent from a shared set while data flows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace qb::tunnel {

// The large buffers of the pipes on one I/O thread. A direction takes one only while data is
// there to be read and gives it back before it waits again, so that idle connections hold none
// and a bulk transfer that catches up with its source now and then allocates nothing.
class BulkBuffers {
 public:
  // Two full SSH packets of a channel: read at once, they usually leave in one WebSocket frame.
  // Still below the size the C library would map afresh for each buffer.
  static constexpr size_t kBytes = 64 * 1024;
  // Free buffers kept for the next transfers; more are freed at once.
  static constexpr size_t kKeptFree = 8;

  std::unique_ptr<uint8_t[]> Take();
  void Give(std::unique_ptr<uint8_t[]> buffer);
  // Frees the buffers nobody uses, before the heap is given back to the system.
  void DropFree() { free_.clear(); }
  size_t free_count() const { return free_.size(); }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Where one direction reads into. A read that filled its buffer says more may be waiting: the
// direction then reads on without waiting (TryReadSome) into a large buffer, and gives it back
// as soon as such a read finds nothing, before it waits again with its small buffer. A full
// small read moves into the large buffer and reads on behind it, so that the data leaves in
// one write.
class ReadBuffer {
 public:
  static constexpr size_t kSmallBytes = 1024;

  explicit ReadBuffer(BulkBuffers& bulk) : bulk_(bulk) {}
  ~ReadBuffer() { GiveBack(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Whether the next read should be one that does not wait.
  bool flowing() const { return last_filled_; }

  // The room for the next read.
  boost::asio::mutable_buffer Room() {
    if (!last_filled_) {
      if (pending_ == 0) GiveBack();
      return boost::asio::buffer(small_);
    }
    if (large_ == nullptr) {
      large_ = bulk_.Take();
      std::memcpy(large_.get(), small_.data(), pending_);
    }
    return boost::asio::buffer(large_.get() + pending_, BulkBuffers::kBytes - pending_);
  }

  // `bytes` came into the room given last (none: a read that did not wait found nothing).
  void Took(size_t bytes, size_t room) {
    pending_ += bytes;
    last_filled_ = bytes > 0 && bytes == room;
  }

  // A full small read waits for what follows it rather than leave in a write of its own.
  bool read_more() const { return last_filled_ && large_ == nullptr; }

  boost::asio::const_buffer Data() const {
    return large_ ? boost::asio::buffer(large_.get(), pending_) : boost::asio::buffer(small_.data(), pending_);
  }
  void Written() { pending_ = 0; }

  bool holds_large() const { return large_ != nullptr; }

 private:
  void GiveBack() {
    if (large_) bulk_.Give(std::move(large_));
  }

  BulkBuffers& bulk_;
  std::array<uint8_t, kSmallBytes> small_;
  std::unique_ptr<uint8_t[]> large_;
  size_t pending_ = 0;  // read, not yet written
  bool last_filled_ = false;
};

}  // namespace qb::tunnel
