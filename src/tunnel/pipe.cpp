#include "tunnel/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.h"
#include "common/texts.h"

namespace qb::tunnel {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Closes both streams exactly once: when both directions have ended, at once when one failed,
// or when one direction has ended and the other has carried nothing for the idle limit. All of
// it runs on the one I/O thread.
class PipeEnd {
 public:
  PipeEnd(net::ByteStream& src, net::ByteStream& dst, Clock::duration half_closed_idle)
      : src_(src),
        dst_(dst),
        half_closed_idle_(half_closed_idle),
        wake_(src.get_executor(), Clock::time_point::max()) {}

  // Bytes moved in either direction.
  void Active() { last_activity_ = Clock::now(); }

  // A direction reached the end of its source, which its destination has been told.
  void Finished() {
    Active();
    if (++finished_ == 2) {
      Close();
    } else {
      wake_.cancel();
    }
  }
  void Failed() { Close(); }

  // Once one direction has ended, a far end that neither answers nor closes would hold both
  // streams (and an SSH channel) for ever; this cuts such a pipe after the idle limit.
  asio::awaitable<void> WatchHalfClosed() {
    for (;;) {
      if (closed_) co_return;
      if (finished_ > 0) {
        const Clock::time_point deadline = last_activity_ + half_closed_idle_;
        if (Clock::now() >= deadline) {
          Close();
          co_return;
        }
        wake_.expires_at(deadline);
      } else {
        wake_.expires_at(Clock::time_point::max());
      }
      co_await wake_.async_wait(kNoThrow);
    }
  }

 private:
  void Close() {
    if (closed_) return;
    closed_ = true;
    wake_.cancel();
    src_.Close();
    dst_.Close();
  }

  net::ByteStream& src_;
  net::ByteStream& dst_;
  const Clock::duration half_closed_idle_;
  asio::steady_timer wake_;
  Clock::time_point last_activity_ = Clock::now();
  int finished_ = 0;
  bool closed_ = false;
};

// Copies until `from` ends. Its end travels on as a half-close of `to`, so that an answer still
// coming the other way gets through; an error or a short write ends the whole pipe.
asio::awaitable<void> Copy(net::ByteStream& from, net::ByteStream& to, int64_t& count, PipeEnd& end,
                           BulkBuffers& bulk) {
  ReadBuffer buffer(bulk);
  for (;;) {
    const bool flowing = buffer.flowing();
    const asio::mutable_buffer room = buffer.Room();
    // A read that does not wait lets the rest of the thread run first, as a completed one
    // does: the SSH writer sends what the last write queued meanwhile.
    if (flowing) co_await asio::post(asio::use_awaitable);
    const net::IoResult got = flowing ? from.TryReadSome(room) : co_await from.ReadSome(room);
    buffer.Took(got.bytes, room.size());
    if (got.bytes > 0) end.Active();
    if (!got.ec && buffer.read_more()) continue;
    if (const asio::const_buffer data = buffer.Data(); data.size() > 0) {
      const net::IoResult put = co_await to.Write(data);
      count += static_cast<int64_t>(put.bytes);
      if (put.ec || put.bytes < data.size()) break;
      buffer.Written();
      end.Active();
    }
    if (got.ec == asio::error::eof) {
      to.CloseWrite();
      end.Finished();
      co_return;
    }
    if (got.ec) break;
  }
  end.Failed();
}

}  // namespace

asio::awaitable<PipeCounts> Pipe(std::shared_ptr<net::ByteStream> src, std::shared_ptr<net::ByteStream> dst,
                                 std::shared_ptr<BulkBuffers> bulk, OutputHook output,
                                 std::chrono::steady_clock::duration half_closed_idle) {
  if (output) output(texts::kPipeStarted);
  PipeCounts counts;
  PipeEnd end(*src, *dst, half_closed_idle);
  // Nothing here throws, so `&&` simply waits for all three.
  co_await (Copy(*dst, *src, counts.received, end, *bulk) && Copy(*src, *dst, counts.sent, end, *bulk) &&
            end.WatchHalfClosed());
  if (output) output(texts::kPipeClosed);
  co_return counts;
}

}  // namespace qb::tunnel
