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

// Where one direction reads into. A read that fills its buffer says more may be waiting; only
// then is `ready` asked (bytes readable at once, without waiting), and only when it says so
// does the direction read into a large buffer. A full small read with more ready moves into a
// large buffer and reads on behind it, so that the data leaves in one write.
class ReadBuffer {
 public:
  static constexpr size_t kSmallBytes = 1024;

  enum class Next { kWrite, kReadMore };

  explicit ReadBuffer(BulkBuffers& bulk) : bulk_(bulk) {}
  ~ReadBuffer() { GiveBack(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The room for the next read.
  template <typename Ready>
  boost::asio::mutable_buffer Room(Ready&& ready) {
    if (pending_ == 0) {
      if (!last_filled_ || ready() == 0) {
        GiveBack();
      } else if (large_ == nullptr) {
        large_ = bulk_.Take();
      }
    }
    return large_ ? boost::asio::buffer(large_.get() + pending_, BulkBuffers::kBytes - pending_)
                  : boost::asio::buffer(small_);
  }

  // `bytes` came into the room; kReadMore when they should wait for the rest behind them.
  template <typename Ready>
  Next Took(size_t bytes, Ready&& ready) {
    const size_t room = large_ ? BulkBuffers::kBytes - pending_ : kSmallBytes;
    last_filled_ = bytes == room;
    if (large_ == nullptr && last_filled_ && ready() > 0) {
      large_ = bulk_.Take();
      std::memcpy(large_.get(), small_.data(), bytes);
      pending_ = bytes;
      return Next::kReadMore;
    }
    pending_ += bytes;
    return Next::kWrite;
  }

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
