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
// way out. `connStats`, the session's, counts the connection while it is open. Everything is
// taken by value or shared, since the coroutine outlives the caller's statement.
boost::asio::awaitable<void> HandleTCPStream(Logger l, std::shared_ptr<ConnStats> connStats,
                                             std::shared_ptr<net::ByteStream> src, std::string remoteHost,
                                             std::string remotePort);

}  // namespace qb::tunnel
