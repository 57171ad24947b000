// A TCP connection as a ByteStream, with Nagle's algorithm off: tunnel traffic is mostly small
// request-and-answer messages.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/byte_stream.h"

namespace qb::net {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> Write(asio::const_buffer data) override;
  void CloseWrite() override;
  void Close() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace qb::net
