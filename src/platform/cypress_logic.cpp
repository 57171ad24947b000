#include "platform/cypress_logic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "log/writer.h"
#include "platform/start_cypress_dto.h"
#include "ssh/connection.h"

namespace qb {

CypressLogic::CypressLogic(Logger logger_in, ClientConfig client_config, ssh::ClientConfig ssh_config,
                           CypressConfig cypress_config, Duration session_timeout, HttpTransport transport,
                           boost::asio::any_io_executor io)
    : logger(std::move(logger_in)),
      clientConfig_(std::move(client_config)),
      sshConfig_(std::move(ssh_config)),
      cypressConfig_(std::move(cypress_config)),
      SessionTimeout_(session_timeout),
      transport_(std::move(transport)),
      io_(std::move(io)) {}

Result<HttpResponse> CypressLogic::Send(std::string method, const std::string& url, std::string body) {
  return SendHttpRequest(transport_, HttpRequest{std::move(method), url, clientConfig_.Headers->Snapshot(),
                                                 std::move(body)});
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
  if (!reply) return logger.Errorf("Unable to create Cypress session at quorbit: %s", reply.error());
  if (reply->status_code != 200) {
    return logger.Errorf("Unable to create Cypress session at quorbit2: %s", reply->body);
  }
  logger.Infof("Response type is %s", reply->status);
  // A reply that does not start with a JSON text leaves the id empty, and the session goes on.
  cypressSessionId_ = DecodeFirstJsonString(reply->body).value_or("");
  logger.Infof("New Cypress Session is %s", cypressSessionId_);
  wg_.Done();
  std::thread([self = shared_from_this()] { self->sendHeartbeat(std::chrono::seconds(10)); }).detach();
  return std::nullopt;
}

void CypressLogic::sendHeartbeat(Duration interval) {
  for (;;) {
    WriteStdout("Sending Heartbeat\n");
    auto reply = Send("GET", clientConfig_.Server + "/heartbeat/cypress/" + cypressSessionId_);
    if (!reply) {
      WriteStdout(Sprintf("Error sending Heartbeat: %s\n", reply.error()));
    } else {
      WriteStdout(Sprintf("Heartbeat sent succesfully ... %s ", reply->status));
    }
    std::this_thread::sleep_for(interval);
  }
}

std::shared_ptr<ssh::Connection> CypressLogic::TakeConnection(std::shared_ptr<ssh::Connection> CypressLogic::*field) const {
  std::lock_guard lock(mu_);
  return this->*field;
}

Status CypressLogic::Terminate() {
  logger.Infof("Terminating cypress session");
  wg_.Wait();
  const std::string url = clientConfig_.Server + "/connect/cypress/" + cypressSessionId_;
  // The URL comes from the settings: it is logged as text, never used as a format, and without
  // the password it may hold.
  logger.Infof("%s", RedactUrlPassword(url));
  clientConfig_.Headers->Set("Content-Type", "application/json");
  auto reply = Send("DELETE", url);
  if (reply) {
    logger.Infof("Terminated cypressSession: %s", reply->status);
  } else {
    logger.Infof("Unable to terminate Cypress session at quorbit: %s (let's ignore that for once)", reply.error());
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

}  // namespace qb
