// Serves one channel that the platform opened on the reverse tunnel: dials the local target and
// pipes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "log/logger.h"
#include "net/byte_stream.h"
#include "tunnel/conn_stats.h"

namespace qb::tunnel {

// Dials `remoteHost`:`remotePort` (an empty host is 127.0.0.1) without a time limit of its own,
// pipes `src` to it and logs the outcome at debug level through `l`. `src` is closed on every
// way out. `connStats` counts the connection while it is open.
boost::asio::awaitable<void> HandleTCPStream(const Logger& l, ConnStats& connStats,
                                             std::shared_ptr<net::ByteStream> src, std::string remoteHost,
                                             std::string remotePort);

}  // namespace qb::tunnel
