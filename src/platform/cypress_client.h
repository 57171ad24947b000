// The platform client: built from the settings records, it runs one Cypress session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/duration.h"
#include "common/error.h"
#include "common/worker_threads.h"
#include "log/logger.h"
#include "log/writer.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "ssh/connection.h"

namespace qb {

class CypressLogic;
enum class TerminationStep;
using TerminationObserver = std::function<void(TerminationStep)>;

class Client {
 public:
  Logger logger;
  ClientConfig config;
  ssh::ClientSettings sshConfig;
  Duration SessionTimeout{0};
  // Where the REST requests find their proxy, chosen once for the whole process.
  HttpTransport transport;
  // The I/O thread that carries the tunnels.
  boost::asio::any_io_executor io;
  // Where the session's blocking calls run; owned by main, outlives the client.
  WorkerThreads* workers = nullptr;

  // Accepts the platform's host key unless a fingerprint is configured that it does not begin with.
  Status verifyServer(std::span<const uint8_t> key) const;
};

class CypressClient {
 public:
  CypressClient(std::shared_ptr<Client> client, CypressConfig cypress_config)
      : client_(std::move(client)), cypressConfig_(std::move(cypress_config)) {}

  Logger& logger() { return client_->logger; }
  const Client& client() const { return *client_; }

  // Creates the session and starts its heartbeat and tunnels; blocks until the platform
  // answered the creation.
  Status Start();
  // Ends the session, if one was started; safe from any thread, also while Start is creating it.
  Status Close(const TerminationObserver& observe = {});

 private:
  std::shared_ptr<CypressLogic> logic() const;

  std::shared_ptr<Client> client_;
  CypressConfig cypressConfig_;
  mutable std::mutex mu_;
  std::shared_ptr<CypressLogic> logic_;
};

// Normalises `config.Server` in place, installs the process's REST proxy and prepares the SSH
// settings of every tunnel.
Result<std::shared_ptr<CypressClient>> NewCypressClient(std::shared_ptr<Writer> log_writer, ClientConfig& config,
                                                        CypressConfig cypress_config, Duration session_timeout,
                                                        boost::asio::any_io_executor io,
                                                        WorkerThreads* workers = nullptr);

// "aa:bb:...": MD5 of the key's wire encoding, 47 characters.
std::string FingerprintKey(std::span<const uint8_t> key);

// "user:password" -> {user, password}; both empty without a colon.
std::pair<std::string, std::string> ParseAuth(std::string_view auth);

}  // namespace qb
