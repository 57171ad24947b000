// A local listener that forwards every accepted connection over a new SSH channel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "log/logger.h"
#include "net/tcp_stream.h"
#include "tunnel/channel_opener.h"
#include "tunnel/output_hook.h"
#include "tunnel/read_buffers.h"
#include "tunnel/remote.h"
#include "tunnel/session_context.h"

namespace qb::tunnel {

// Yields the SSH connection to open channels on, or nullptr when the tunnel has none.
using CurrentChannelOpener = std::function<std::shared_ptr<ChannelOpener>()>;

class TcpProxy : public std::enable_shared_from_this<TcpProxy> {
 public:
  // The proxy's logger is `logger` forked with "proxy#<index+1>:<remote>"; the pipes' texts go
  // to `pipe_output`, and their large buffers come from `bulk`.
  static std::shared_ptr<TcpProxy> Create(const Logger& logger, CurrentChannelOpener channel_opener, int index,
                                          Remote remote, std::shared_ptr<BulkBuffers> bulk, OutputHook pipe_output);

  // Listens on IPv4 at remote.Local() and serves connections on `ctx`'s executor until `ctx` is
  // cancelled. Does not block; fails with "<prefix>: <listen error>" when the port cannot be
  // bound. Forwarded connections outlive the listener and end with their pipes.
  Result<> Start(std::shared_ptr<SessionContext> ctx);

  const Logger& logger() const { return logger_; }
  const Remote& remote() const { return remote_; }
  int id() const { return id_; }

 private:
  TcpProxy(Logger logger, CurrentChannelOpener channel_opener, int id, Remote remote, std::shared_ptr<BulkBuffers> bulk,
           OutputHook pipe_output);

  // Each coroutine holds the proxy through `self`, since it starts after the call that made it.
  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<TcpProxy> self,
                                          std::shared_ptr<net::IoContextAcceptor> listener,
                                          std::shared_ptr<SessionContext> ctx);
  boost::asio::awaitable<void> HandleConnection(std::shared_ptr<TcpProxy> self, net::IoContextSocket socket);

  Logger logger_;
  CurrentChannelOpener channel_opener_;
  int id_;
  std::atomic<int> count_{0};
  Remote remote_;
  std::shared_ptr<BulkBuffers> bulk_;
  OutputHook pipe_output_;
};

}  // namespace qb::tunnel
