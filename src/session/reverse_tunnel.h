// The reverse proxy tunnel: every channel the platform opens is joined to Cypress's proxy on this
// machine, and restarts the session's idle timer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "session/idle_timer.h"
#include "session/tunnel_dial.h"
#include "ssh/connection.h"
#include "tunnel/conn_stats.h"

namespace qb::session {

class ReverseTunnel {
 public:
  // `idle_timer` outlives the tunnel.
  ReverseTunnel(int64_t local_proxy_port, TunnelSetup setup, IdleTimer& idle_timer, boost::asio::any_io_executor io)
      : local_proxy_port_(local_proxy_port), setup_(setup), idle_timer_(idle_timer), io_(std::move(io)) {}

  // Runs on the I/O thread until the tunnel's SSH connection ends; the error says why it did not
  // come up or why it ended.
  boost::asio::awaitable<Result<>> Run();

  // The SSH connection once it is up, for termination to close; safe from any thread.
  std::shared_ptr<ssh::Connection> connection() const;

 private:
  boost::asio::awaitable<void> AcceptChannels(std::shared_ptr<ssh::Connection> connection);

  const int64_t local_proxy_port_;
  const TunnelSetup setup_;
  IdleTimer& idle_timer_;
  boost::asio::any_io_executor io_;
  std::shared_ptr<tunnel::ConnStats> connection_stats_ = std::make_shared<tunnel::ConnStats>();
  mutable std::mutex mu_;
  std::shared_ptr<ssh::Connection> connection_;
};

}  // namespace qb::session
