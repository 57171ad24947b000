// What a local listener needs of an SSH connection: a new channel for every accepted
// connection. The SSH connection is adapted to this, so the listener does not depend on it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "net/byte_stream.h"

namespace qb::tunnel {

class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;

  // Opens a channel of `type` with `extra` as the open request's type-specific data, offered
  // with an initial window of 2 MiB and a maximum packet of 32768 bytes. Waits without a limit
  // until the server answers or the connection fails. Requests the server sends on the channel
  // are refused by the SSH client itself.
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::ByteStream>>> OpenChannel(std::string type,
                                                                                       std::string extra) = 0;
};

}  // namespace qb::tunnel
