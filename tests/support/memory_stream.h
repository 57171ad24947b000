// An in-memory byte stream for deterministic tests of what runs over a net::ByteStream: the test
// feeds what the peer "sends" and takes what was written, and a plan makes the Nth read or write
// fail, stall (never complete until the stream is closed) or find the stream dropped. Touched on
// its executor's thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/no_throw.h"
#include "net/byte_stream.h"

namespace qb::test {

class MemoryStream final : public net::ByteStream {
 public:
  enum class Fault {
    kFail,   // the operation fails with `error`
    kStall,  // the operation never completes; closing the stream ends it
    kDrop,   // the peer is gone: reads find the end of the stream, writes a broken pipe
  };
  struct Plan {
    // 1 for the first operation of its kind; 0: never.
    int nth_read = 0;
    int nth_write = 0;
    Fault fault = Fault::kFail;
    boost::system::error_code error = boost::asio::error::connection_reset;
  };

  MemoryStream(boost::asio::any_io_executor executor, Plan plan)
      : executor_(std::move(executor)), plan_(plan), wake_(executor_, boost::asio::steady_timer::time_point::max()) {}

  // What the peer sends: readable from now on.
  void Feed(const std::string& bytes) {
    incoming_.append(bytes);
    wake_.cancel();
  }
  // Everything written so far.
  const std::string& written() const { return written_; }
  bool closed() const { return closed_; }
  int reads() const { return reads_; }
  int writes() const { return writes_; }

  boost::asio::any_io_executor get_executor() override { return executor_; }

  boost::asio::awaitable<net::IoResult> ReadSome(boost::asio::mutable_buffer buffer) override {
    const int n = ++reads_;
    if (n == plan_.nth_read) {
      if (auto failed = co_await Injected()) co_return *failed;
    }
    while (incoming_.empty() && !closed_ && !dropped_) co_await wake_.async_wait(kNoThrow);
    if (closed_) co_return net::IoResult{boost::asio::error::operation_aborted};
    if (incoming_.empty()) co_return net::IoResult{boost::asio::error::eof};
    const size_t taken = std::min(buffer.size(), incoming_.size());
    incoming_.copy(static_cast<char*>(buffer.data()), taken);
    incoming_.erase(0, taken);
    co_return net::IoResult{{}, taken};
  }

  boost::asio::awaitable<net::IoResult> Write(boost::asio::const_buffer data) override {
    const int n = ++writes_;
    if (n == plan_.nth_write) {
      if (auto failed = co_await Injected()) co_return *failed;
    }
    if (closed_) co_return net::IoResult{boost::asio::error::operation_aborted};
    if (dropped_) co_return net::IoResult{boost::asio::error::broken_pipe};
    written_.append(static_cast<const char*>(data.data()), data.size());
    co_return net::IoResult{{}, data.size()};
  }

  void CloseWrite() override {}
  void Close() override {
    closed_ = true;
    wake_.cancel();
  }

 private:
  // The planned fault's result, or none when the operation goes on.
  boost::asio::awaitable<std::optional<net::IoResult>> Injected() {
    switch (plan_.fault) {
      case Fault::kFail: co_return net::IoResult{plan_.error};
      case Fault::kStall:
        while (!closed_) co_await wake_.async_wait(kNoThrow);
        co_return net::IoResult{boost::asio::error::operation_aborted};
      case Fault::kDrop:
        dropped_ = true;
        wake_.cancel();
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  boost::asio::any_io_executor executor_;
  Plan plan_;
  std::string incoming_;
  std::string written_;
  bool closed_ = false;
  bool dropped_ = false;
  int reads_ = 0;
  int writes_ = 0;
  // Cancelled whenever something changes, which wakes a waiting read.
  boost::asio::steady_timer wake_;
};

}  // namespace qb::test
