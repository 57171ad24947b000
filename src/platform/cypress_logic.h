// The life of one Cypress session on the platform: creation, heartbeat, tunnels, termination.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/duration.h"
#include "common/error.h"
#include "log/logger.h"
#include "net/byte_stream.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "platform/wait_counter.h"
#include "ssh/connection.h"
#include "tunnel/conn_stats.h"
#include "tunnel/session_context.h"

namespace qb {

namespace ssh {
class Connection;
}

class CypressLogic : public std::enable_shared_from_this<CypressLogic> {
 public:
  CypressLogic(Logger logger, ClientConfig client_config, ssh::ClientConfig ssh_config, CypressConfig cypress_config,
               Duration session_timeout, HttpTransport transport, boost::asio::any_io_executor io);

  // Creates the session, then starts the heartbeat and the tunnels; an error only when the
  // creation failed.
  Status Start(std::shared_ptr<tunnel::SessionContext> context);
  Status CreateCypressSession();
  // Runs until the process ends; returns only when a request cannot be built.
  void sendHeartbeat(Duration interval);
  // Deletes the session, closes the tunnels' SSH connections and cancels the session context.
  // Safe from any thread, also twice at once; waits for a creation in progress.
  Status Terminate();

  // The tunnels, each a coroutine on the I/O thread that runs until its SSH connection ends.
  boost::asio::awaitable<Status> StartCDPTunnel(std::shared_ptr<tunnel::SessionContext> context);
  boost::asio::awaitable<Status> StartFoxDriverTunnel(std::shared_ptr<tunnel::SessionContext> context);
  boost::asio::awaitable<Status> StartMarionetteTunnel(std::shared_ptr<tunnel::SessionContext> context);
  boost::asio::awaitable<Status> StartProxyTunnel(std::shared_ptr<tunnel::SessionContext> context);

  Logger logger;

 private:
  struct ForwardTunnel;
  // The first half of every tunnel: its URL and the WebSocket dial; `trace` adds the
  // Foxdriver tunnel's progress lines.
  boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> DialTunnel(std::string_view kind,
                                                                             bool info_connecting, bool trace,
                                                                             std::string_view dial_error);
  boost::asio::awaitable<Status> RunForwardTunnel(const ForwardTunnel& kind,
                                                  std::shared_ptr<tunnel::SessionContext> context);
  boost::asio::awaitable<void> handleSSHChannels(std::shared_ptr<ssh::Connection> connection, std::string remote_port);
  boost::asio::awaitable<void> WaitForIdleTimeout();
  void RestartIdleTimer();

  Result<HttpResponse> Send(std::string method, const std::string& url, std::string body = {});
  std::shared_ptr<ssh::Connection> TakeConnection(std::shared_ptr<ssh::Connection> CypressLogic::*field) const;

  std::shared_ptr<tunnel::ConnStats> connStats_ = std::make_shared<tunnel::ConnStats>();
  ClientConfig clientConfig_;
  ssh::ClientConfig sshConfig_;
  CypressConfig cypressConfig_;
  WaitCounter wg_;
  Duration SessionTimeout_;
  HttpTransport transport_;
  boost::asio::any_io_executor io_;
  // Written once before the heartbeat and the tunnels start; read without a lock after.
  std::string cypressSessionId_;

  mutable std::mutex mu_;  // guards the three members below
  std::shared_ptr<ssh::Connection> cdpSSHConn_;
  std::shared_ptr<ssh::Connection> proxySSHConn_;
  std::shared_ptr<tunnel::SessionContext> cancelFunc_;

  // The idle timer of the proxy tunnel; touched on the I/O thread only.
  std::unique_ptr<boost::asio::steady_timer> timeoutChan_;
};

}  // namespace qb
