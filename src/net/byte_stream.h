// The byte-stream contract shared by TCP connections, WebSocket tunnels and SSH channels, so
// that the SSH transport and the pipe run over any of them.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace qb::net {

namespace asio = boost::asio;
using boost::system::error_code;

struct IoResult {
  error_code ec;
  std::size_t bytes = 0;
};

// One read and one write may be in progress at a time. All operations run on the stream's
// executor; Close makes pending and later reads and writes fail.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor get_executor() = 0;

  // Some bytes (at least one when `buffer` is not empty), or an error; asio::error::eof marks
  // the end of the stream.
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) = 0;

  // What a read gets at once, without waiting: 0 bytes and no error when nothing is there (or
  // the stream cannot tell), asio::error::eof at the end of the stream.
  virtual IoResult TryReadSome(asio::mutable_buffer /*buffer*/) { return {}; }

  // All of `data`, or an error.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer data) = 0;

  // Ends our sending side once written data is out: the peer reads the end of the stream and
  // may still answer.
  virtual void CloseWrite() = 0;

  // Ends the stream in both directions. A second close is harmless.
  virtual void Close() = 0;
};

}  // namespace qb::net
