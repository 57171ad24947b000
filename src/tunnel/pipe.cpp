#include "tunnel/pipe.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/writer.h"

namespace qb::tunnel {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kPipeBufferBytes = 32 * 1024;

// Runs the close action once, whichever direction ends first or when both end together.
class CloseOnce {
 public:
  CloseOnce(net::ByteStream& src, net::ByteStream& dst) : src_(src), dst_(dst) {}
  void Run() {
    if (done_) return;
    done_ = true;
    src_.Close();
    dst_.Close();
  }

 private:
  net::ByteStream& src_;
  net::ByteStream& dst_;
  bool done_ = false;  // both copies run on the one I/O thread
};

asio::awaitable<void> Copy(net::ByteStream& from, net::ByteStream& to, int64_t& count, CloseOnce& close) {
  std::vector<uint8_t> buffer(kPipeBufferBytes);
  for (;;) {
    const net::IoResult got = co_await from.ReadSome(asio::buffer(buffer));
    if (got.bytes > 0) {
      const net::IoResult put = co_await to.Write(asio::buffer(buffer.data(), got.bytes));
      count += static_cast<int64_t>(put.bytes);
      if (put.ec || put.bytes < got.bytes) break;
    }
    if (got.ec) break;
  }
  close.Run();
}

}  // namespace

asio::awaitable<PipeCounts> Pipe(std::shared_ptr<net::ByteStream> src, std::shared_ptr<net::ByteStream> dst) {
  WriteStdout("In pipe");
  PipeCounts counts;
  CloseOnce close(*src, *dst);
  // Neither copy throws, so `&&` simply waits for both.
  co_await (Copy(*dst, *src, counts.received, close) && Copy(*src, *dst, counts.sent, close));
  WriteStdout("in close\n");
  co_return counts;
}

}  // namespace qb::tunnel
