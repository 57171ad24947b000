// A local listener that forwards every accepted connection over a new SSH channel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "log/logger.h"
#include "tunnel/channel_opener.h"
#include "tunnel/remote.h"
#include "tunnel/session_context.h"

namespace qb::tunnel {

// Yields the SSH connection to open channels on, or nullptr when the tunnel has none.
using GetSSHConn = std::function<std::shared_ptr<ChannelOpener>()>;

class TCPProxy : public std::enable_shared_from_this<TCPProxy> {
 public:
  // NewTCPProxy. The proxy's logger is `logger` forked with "proxy#<index+1>:<remote>".
  static std::shared_ptr<TCPProxy> New(const Logger& logger, GetSSHConn ssh, int index, Remote remote);

  // Listens on IPv4 at remote.Local() and serves connections on `ctx`'s executor until `ctx` is
  // cancelled. Does not block; fails with "<prefix>: <listen error>" when the port cannot be
  // bound. Forwarded connections outlive the listener and end with their pipes.
  Status Start(std::shared_ptr<SessionContext> ctx);

  const Logger& logger() const { return logger_; }
  const Remote& remote() const { return remote_; }
  int id() const { return id_; }

 private:
  TCPProxy(Logger logger, GetSSHConn ssh, int id, Remote remote);

  // Each coroutine holds the proxy through `self`, since it starts after the call that made it.
  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<TCPProxy> self,
                                          std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                          std::shared_ptr<SessionContext> ctx);
  boost::asio::awaitable<void> HandleConnection(std::shared_ptr<TCPProxy> self, boost::asio::ip::tcp::socket socket);

  Logger logger_;
  GetSSHConn ssh_;
  int id_;
  std::atomic<int> count_{0};
  Remote remote_;
};

inline std::shared_ptr<TCPProxy> NewTCPProxy(const Logger& logger, GetSSHConn ssh, int index, Remote remote) {
  return TCPProxy::New(logger, std::move(ssh), index, std::move(remote));
}

}  // namespace qb::tunnel
