// The life of one Cypress session on the platform: creation, heartbeat, tunnels, termination.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/duration.h"
#include "common/error.h"
#include "common/worker_threads.h"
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

// The steps of a termination that wait on the platform, told to whoever bounds that wait.
enum class TerminationStep {
  kWaitingForCreation,  // a creation request is still unanswered
  kDeleting,            // the DELETE is sent and unanswered
  kClosingTunnels,      // the platform has answered; what is left takes a few seconds at most
};
using TerminationObserver = std::function<void(TerminationStep)>;

class CypressLogic : public std::enable_shared_from_this<CypressLogic> {
 public:
  // `workers` carries the blocking calls (heartbeat, idle termination) and outlives this.
  CypressLogic(Logger logger, ClientConfig client_config, ssh::ClientSettings ssh_config, CypressConfig cypress_config,
               Duration session_timeout, HttpTransport transport, boost::asio::any_io_executor io,
               WorkerThreads& workers);

  // Creates the session, then starts the heartbeat and the tunnels; an error only when the
  // creation failed.
  Status Start(std::shared_ptr<tunnel::SessionContext> context);
  Status CreateCypressSession();
  // Runs until `stop` is requested; returns early only when a request cannot be built.
  void sendHeartbeat(Duration interval, std::stop_token stop);
  // Deletes the session, closes the tunnels' SSH connections and cancels the session context.
  // Safe from any thread, also twice at once; waits for a creation in progress. `observe` hears
  // each step as it begins.
  Status Terminate(const TerminationObserver& observe = {});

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
  // A tunnel has come up or failed; once every awaited tunnel has, one line says how the
  // session stands. `part` reads like "proxy tunnel up". Call on the I/O thread.
  void NoteTunnel(bool up, std::string part, bool is_cdp);
  // A tunnel could not come up: said in the log and, so that the user sees it, on standard error.
  void ReportTunnelDown(std::string_view name, const Error& cause);

  Result<HttpResponse> Send(std::string method, const std::string& url, std::string body = {});
  std::shared_ptr<ssh::Connection> TakeConnection(std::shared_ptr<ssh::Connection> CypressLogic::*field) const;

  std::shared_ptr<tunnel::ConnStats> connStats_ = std::make_shared<tunnel::ConnStats>();
  ClientConfig clientConfig_;
  ssh::ClientSettings sshConfig_;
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

  WorkerThreads& workers_;

  // How the awaited tunnels stand, for the one ready line; touched on the I/O thread only.
  struct Readiness {
    std::string cdp;
    std::string proxy;
    bool all_up = true;
    bool reported = false;
  } readiness_;
};

}  // namespace qb
