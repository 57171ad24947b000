#include "net/tcp_stream.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/no_throw.h"

namespace qb::net {

asio::io_context* IoContextOf(const asio::any_io_executor& executor) {
  const auto* own = executor.target<asio::io_context::executor_type>();
  return own ? &asio::query(*own, asio::execution::context) : nullptr;
}

TcpStream::TcpStream(IoContextSocket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // For TryReadSome alone: Asio's own reads and writes wait through the reactor either way.
  socket_.non_blocking(true, ignored);
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kNoThrow);
  co_return IoResult{ec, n};
}

IoResult TcpStream::TryReadSome(asio::mutable_buffer buffer) {
  error_code ec;
  const std::size_t n = socket_.read_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
  return {ec, n};
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(socket_, data, kNoThrow);
  co_return IoResult{ec, n};
}

void TcpStream::CloseWrite() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::Close() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace qb::net
