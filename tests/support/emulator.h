// The platform emulator, started for one test with its own flags, and its admin API.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qb::test {

class Emulator {
 public:
  static constexpr const char* kApiKey = "emulator-test-key-0123";

  // Starts the emulator with `flags` and waits (bounded) until it listens.
  explicit Emulator(std::vector<std::string> flags = {"-no-browser"}, std::map<std::string, std::string> env = {});
  ~Emulator();

  // The base URI the bridge is given, e.g. http://127.0.0.1:40123/api/v1
  const std::string& url() const { return url_; }
  // host:port of the listener.
  const std::string& listen() const { return listen_; }

  // GET /_emulator/<path>; throws on a transport failure.
  nlohmann::json Get(const std::string& path) const;
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json Put(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json Delete(const std::string& path) const;
  // The request journal filtered by `query`, once at least `min` entries match (bounded wait).
  nlohmann::json Requests(const std::string& query, int min = 1, int timeout_ms = 30000) const;
  nlohmann::json Events(const std::string& query, int min = 1, int timeout_ms = 30000) const;

 private:
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body) const;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::string listen_;
  std::string admin_;
};

// The remote browser's proxy port on `emulator`, once it listens there (bounded wait); throws when
// it does not.
int ProxyPortOf(const Emulator& emulator);

// A plain HTTP request for tests: status and body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
HttpAnswer HttpCall(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::vector<std::string>& headers = {});

}  // namespace qb::test
