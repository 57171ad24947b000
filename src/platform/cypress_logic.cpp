#include "platform/cypress_logic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <thread>

#include "log/outside_text.h"
#include "log/writer.h"
#include "platform/start_cypress_dto.h"
#include "platform/tunnel_url.h"
#include "ssh/connection.h"

namespace qb {

namespace {

// A platform's error body in the log: enough to read, never a flood.
constexpr size_t kLoggedBodyBytes = 4096;

}  // namespace

CypressLogic::CypressLogic(Logger logger_in, ClientConfig client_config, ssh::ClientSettings ssh_config,
                           CypressConfig cypress_config, Duration session_timeout, HttpTransport transport,
                           boost::asio::any_io_executor io, WorkerThreads& workers)
    : logger(std::move(logger_in)),
      clientConfig_(std::move(client_config)),
      sshConfig_(std::move(ssh_config)),
      cypressConfig_(std::move(cypress_config)),
      SessionTimeout_(session_timeout),
      transport_(std::move(transport)),
      io_(std::move(io)),
      workers_(workers) {}

Result<HttpResponse> CypressLogic::Send(std::string method, const std::string& url, std::string body) {
  return SendHttpRequest(transport_,
                         HttpRequest{std::move(method), url, clientConfig_.Headers->Snapshot(), std::move(body)});
}

Status CypressLogic::Start(std::shared_ptr<tunnel::SessionContext> context) {
  if (auto err = CreateCypressSession()) return err;
  {
    std::lock_guard lock(mu_);
    cancelFunc_ = context;
  }
  using Tunnel = boost::asio::awaitable<Status> (CypressLogic::*)(std::shared_ptr<tunnel::SessionContext>);
  auto run = [this, &context](Tunnel tunnel) {
    // The callable, and the session logic it holds, live as long as the tunnel's coroutine. A
    // tunnel reports through its log lines; its result is not used.
    boost::asio::co_spawn(
        io_,
        [self = shared_from_this(), context, tunnel]() -> boost::asio::awaitable<void> {
          (void)co_await ((*self).*tunnel)(context);
        },
        boost::asio::detached);
  };
  run(&CypressLogic::StartCDPTunnel);
  if (cypressConfig_.Browser.BrowserType == "FIREFOX") {
    run(&CypressLogic::StartFoxDriverTunnel);
    run(&CypressLogic::StartMarionetteTunnel);
  }
  if (cypressConfig_.LocalProxyPort != 0) run(&CypressLogic::StartProxyTunnel);
  return std::nullopt;
}

Status CypressLogic::CreateCypressSession() {
  const std::string body = StartCypressDTO::From(cypressConfig_).ToJson();
  wg_.Add(1);
  clientConfig_.Headers->Set("Content-Type", "application/json");
  auto reply = Send("POST", clientConfig_.Server + "/connect/cypress", body);
  if (!reply)
    return logger.Errorf("Unable to create Cypress session at quorbit: %s", EscapeControls(reply.error().text()));
  if (reply->status_code != 200) {
    return logger.Errorf("Unable to create Cypress session at quorbit2: %s",
                         OutsideText(reply->body, kLoggedBodyBytes));
  }
  logger.Infof("Response type is %s", EscapeControls(reply->status));
  // A reply that does not start with a JSON text leaves the id empty, and the session goes on.
  cypressSessionId_ = DecodeFirstJsonString(reply->body).value_or("");
  logger.Infof("New Cypress Session is %s", OutsideText(cypressSessionId_, kMaxSessionIdBytes));
  wg_.Done();
  workers_.Start([self = shared_from_this()](std::stop_token stop) {
    self->sendHeartbeat(std::chrono::seconds(10), std::move(stop));
  });
  return std::nullopt;
}

void CypressLogic::sendHeartbeat(Duration interval, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto segment = SessionIdSegment(cypressSessionId_);
    if (!segment) return;  // the request cannot be built: the heartbeat ends without a word
    WriteStdout("Sending Heartbeat\n");
    auto reply = Send("GET", clientConfig_.Server + "/heartbeat/cypress/" + segment.value());
    if (!reply) {
      WriteStdout(Sprintf("Error sending Heartbeat: %s\n", EscapeControls(reply.error().text())));
    } else {
      WriteStdout(Sprintf("Heartbeat sent succesfully ... %s ", EscapeControls(reply->status)));
    }
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, interval, [] { return false; });
  }
}

std::shared_ptr<ssh::Connection> CypressLogic::TakeConnection(
    std::shared_ptr<ssh::Connection> CypressLogic::*field) const {
  std::lock_guard lock(mu_);
  return this->*field;
}

Status CypressLogic::Terminate(const TerminationObserver& observe) {
  const auto step = [&observe](TerminationStep s) {
    if (observe) observe(s);
  };
  logger.Infof("Terminating cypress session");
  step(TerminationStep::kWaitingForCreation);
  wg_.Wait();
  auto segment = SessionIdSegment(cypressSessionId_);
  const std::string url = clientConfig_.Server + "/connect/cypress/" +
                          (segment ? segment.value() : OutsideText(cypressSessionId_, kMaxSessionIdBytes));
  // The URL comes from the settings: it is logged as text, never used as a format, and without
  // the password it may hold.
  logger.Infof("%s", RedactUrlPassword(url));
  if (!segment) return std::move(segment).error();
  clientConfig_.Headers->Set("Content-Type", "application/json");
  step(TerminationStep::kDeleting);
  auto reply = Send("DELETE", url);
  step(TerminationStep::kClosingTunnels);
  if (reply) {
    logger.Infof("Terminated cypressSession: %s", EscapeControls(reply->status));
  } else {
    logger.Infof("Unable to terminate Cypress session at quorbit: %s (let's ignore that for once)",
                 EscapeControls(reply.error().text()));
  }

  if (auto proxy = TakeConnection(&CypressLogic::proxySSHConn_)) {
    if (auto err = proxy->Close()) {
      logger.Infof("Error closing Proxy SSH connection: %s", *err);
    } else {
      logger.Debugf("closed Proxy SSH connection");
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (auto cdp = TakeConnection(&CypressLogic::cdpSSHConn_)) {
    if (auto err = cdp->Close()) {
      logger.Infof("Error closing CDP SSH connection: %s", *err);
    } else {
      logger.Debugf("closed CDP SSH connection");
    }
  }
  std::shared_ptr<tunnel::SessionContext> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancelFunc_;
  }
  if (cancel) cancel->Cancel();
  logger.Infof("Session finished");
  return std::nullopt;
}

void CypressLogic::ReportTunnelDown(std::string_view name, const Error& cause) {
  logger.Infof("%s tunnel is down: %s", name, cause);
  WriteStderr(Sprintf("quorbit-cypressbridge: the %s tunnel could not come up: %s\n", name, cause));
}

void CypressLogic::NoteTunnel(bool up, std::string part, bool is_cdp) {
  (is_cdp ? readiness_.cdp : readiness_.proxy) = std::move(part);
  readiness_.all_up = readiness_.all_up && up;
  const bool awaits_proxy = cypressConfig_.LocalProxyPort != 0;
  if (readiness_.reported || readiness_.cdp.empty() || (awaits_proxy && readiness_.proxy.empty())) return;
  readiness_.reported = true;
  const std::string proxy = awaits_proxy ? readiness_.proxy : "no proxy tunnel";
  logger.Infof(readiness_.all_up ? "Session %s ready: %s, %s" : "Session %s is not fully up: %s, %s",
               OutsideText(cypressSessionId_, kMaxSessionIdBytes), readiness_.cdp, proxy);
}

}  // namespace qb
