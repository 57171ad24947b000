// The reverse proxy tunnel: every channel the platform opens is joined to Cypress's proxy on this
// machine, and restarts the session's idle timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "session/idle_timer.h"
#include "session/tunnel_dial.h"
#include "session/tunnel_life.h"
#include "session/tunnel_slot.h"
#include "ssh/connection.h"
#include "tunnel/conn_stats.h"
#include "tunnel/session_context.h"

namespace qb::session {

class ReverseTunnel {
 public:
  // `idle_timer` outlives the tunnel.
  ReverseTunnel(int64_t local_proxy_port, TunnelSetup setup, IdleTimer& idle_timer, boost::asio::any_io_executor io)
      : local_proxy_port_(local_proxy_port), setup_(setup), idle_timer_(idle_timer), io_(io), slot_(io) {}

  // Runs on the I/O thread for as long as the tunnel lives: until its SSH connection ends, or
  // with re-dial until the session ends. The error says why it did not come up or why it ended.
  boost::asio::awaitable<Result<>> Run(std::shared_ptr<tunnel::SessionContext> context);

  // The SSH connection while it is up, for termination to close; safe from any thread.
  std::shared_ptr<ssh::Connection> connection() const { return slot_.get(); }
  const TunnelCounts& counts() const { return counts_; }

 private:
  boost::asio::awaitable<Result<>> Serve(std::shared_ptr<ssh::Connection> connection);
  boost::asio::awaitable<void> AcceptChannels(std::shared_ptr<ssh::Connection> connection);

  const int64_t local_proxy_port_;
  const TunnelSetup setup_;
  IdleTimer& idle_timer_;
  boost::asio::any_io_executor io_;
  std::shared_ptr<tunnel::ConnStats> connection_stats_ = std::make_shared<tunnel::ConnStats>();
  TunnelSlot slot_;
  TunnelCounts counts_;
};

}  // namespace qb::session
