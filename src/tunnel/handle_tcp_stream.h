// Serves one channel that the platform opened on the reverse tunnel: dials the local target and
// pipes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "log/logger.h"
#include "net/byte_stream.h"
#include "tunnel/conn_stats.h"
#include "tunnel/output_hook.h"
#include "tunnel/read_buffers.h"

namespace qb::tunnel {

// Dials `target_host`:`target_port` (an empty host is 127.0.0.1) without a time limit of its
// own, pipes `src` to it and logs the outcome at debug level through `logger`; the pipe's texts
// go to `pipe_output`. `src` is closed on every way out. `conn_stats`, the session's, counts
// the connection while it is open; the pipe's large buffers come from `bulk`. Everything is taken
// by value or shared, since the coroutine outlives the caller's statement.
boost::asio::awaitable<void> HandleTcpStream(Logger logger, std::shared_ptr<ConnStats> conn_stats,
                                             std::shared_ptr<BulkBuffers> bulk, std::shared_ptr<net::ByteStream> src,
                                             std::string target_host, std::string target_port, OutputHook pipe_output);

}  // namespace qb::tunnel
