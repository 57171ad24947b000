#include "tunnel/pipe.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/writer.h"

namespace qb::tunnel {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kPipeBufferBytes = 32 * 1024;

// Closes both streams exactly once: when both directions have ended, or at once when one
// failed. Both copies run on the one I/O thread.
class PipeEnd {
 public:
  PipeEnd(net::ByteStream& src, net::ByteStream& dst) : src_(src), dst_(dst) {}

  // A direction reached the end of its source, which its destination has been told.
  void Finished() {
    if (++finished_ == 2) Close();
  }
  void Failed() { Close(); }

 private:
  void Close() {
    if (closed_) return;
    closed_ = true;
    src_.Close();
    dst_.Close();
  }

  net::ByteStream& src_;
  net::ByteStream& dst_;
  int finished_ = 0;
  bool closed_ = false;
};

// Copies until `from` ends. Its end travels on as a half-close of `to`, so that an answer still
// coming the other way gets through; an error or a short write ends the whole pipe.
asio::awaitable<void> Copy(net::ByteStream& from, net::ByteStream& to, int64_t& count, PipeEnd& end) {
  std::vector<uint8_t> buffer(kPipeBufferBytes);
  for (;;) {
    const net::IoResult got = co_await from.ReadSome(asio::buffer(buffer));
    if (got.bytes > 0) {
      const net::IoResult put = co_await to.Write(asio::buffer(buffer.data(), got.bytes));
      count += static_cast<int64_t>(put.bytes);
      if (put.ec || put.bytes < got.bytes) break;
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

asio::awaitable<PipeCounts> Pipe(std::shared_ptr<net::ByteStream> src, std::shared_ptr<net::ByteStream> dst) {
  WriteStdout("In pipe");
  PipeCounts counts;
  PipeEnd end(*src, *dst);
  // Neither copy throws, so `&&` simply waits for both.
  co_await (Copy(*dst, *src, counts.received, end) && Copy(*src, *dst, counts.sent, end));
  WriteStdout("in close\n");
  co_return counts;
}

}  // namespace qb::tunnel
