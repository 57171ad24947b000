// A TCP connection as a ByteStream, with Nagle's algorithm off: tunnel traffic is mostly small
// request-and-answer messages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/byte_stream.h"

namespace qb::net {

// A TCP socket on an io_context's own executor: the data path's reads and writes then go
// through no type-erased executor.
using IoContextSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using IoContextAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// The io_context behind `executor`, or nullptr when it is some other executor.
asio::io_context* IoContextOf(const asio::any_io_executor& executor);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(IoContextSocket socket);

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) override;
  IoResult TryReadSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> Write(asio::const_buffer data) override;
  void CloseWrite() override;
  void Close() override;

  IoContextSocket& socket() { return socket_; }

 private:
  IoContextSocket socket_;
};

}  // namespace qb::net
