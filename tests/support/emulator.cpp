#include "support/emulator.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace qb::test {
HttpAnswer HttpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers) {
  // The curl tool, not the bridge's own client, so that the tests never check that client with itself.
  ProcessOptions options;
  options.argv = {"/usr/bin/curl", "--silent", "--show-error", "--noproxy",     "*", "--max-time", "150",
                  "--request",     method,     "--write-out",  "\n%{http_code}"};
  for (const auto& h : headers) options.argv.insert(options.argv.end(), {"--header", h});
  // The body goes in a file: a large one would not fit in an argument.
  TempDir body_dir;
  if (!body.empty()) options.argv.insert(options.argv.end(), {"--data-binary", "@" + body_dir.Write("body", body)});
  options.argv.push_back(url);
  options.env = BaseEnvironment();
  const ProcessResult result = RunProcess(options, std::chrono::seconds(160));
  if (result.exit_status != 0) throw std::runtime_error(method + " " + url + ": " + result.err);
  HttpAnswer answer;
  const size_t last_line = result.out.rfind('\n');
  answer.body = result.out.substr(0, last_line);
  answer.status = std::stol(result.out.substr(last_line + 1));
  return answer;
}

Emulator::Emulator(std::vector<std::string> flags, std::map<std::string, std::string> env) {
  const std::string ready = dir_.path() + "/ready.json";
  ProcessOptions options;
  options.argv = {QB_EMULATOR_BINARY,           "-base", "/api/v1", "-ready-file", ready, "-log-file",
                  dir_.path() + "/emulator.log"};
  options.argv.insert(options.argv.end(), flags.begin(), flags.end());
  options.env = BaseEnvironment();
  options.env["QUORBIT_EMULATOR_API_KEY"] = kApiKey;
  options.env["HOME"] = dir_.path();
  options.env["TMPDIR"] = dir_.path();
  for (const auto& [k, v] : env) options.env[k] = v;
  process_ = std::make_unique<ChildProcess>(options);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (line.empty()) {
    std::ifstream in(ready);
    std::getline(in, line);
    if (!line.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the emulator did not start");
    process_->WaitForOutput("\n", std::chrono::milliseconds(50));
  }
  const auto info = nlohmann::json::parse(line);
  url_ = info.at("url").get<std::string>();
  listen_ = info.at("listen").get<std::string>();
  admin_ = info.at("admin").get<std::string>();
}

Emulator::~Emulator() {
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(30));
}

nlohmann::json Emulator::Call(const std::string& method, const std::string& path, const std::string& body) const {
  const auto answer = HttpCall(method, admin_ + path, body, {"Content-Type: application/json"});
  if (answer.status != 200 && answer.status != 204 && answer.status != 504) {
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(answer.status) + ": " + answer.body);
  }
  return answer.body.empty() ? nlohmann::json() : nlohmann::json::parse(answer.body);
}

nlohmann::json Emulator::Get(const std::string& path) const { return Call("GET", path, ""); }
nlohmann::json Emulator::Post(const std::string& path, const nlohmann::json& body) const {
  return Call("POST", path, body.dump());
}

nlohmann::json Emulator::Put(const std::string& path, const nlohmann::json& body) const {
  return Call("PUT", path, body.dump());
}

nlohmann::json Emulator::Delete(const std::string& path) const { return Call("DELETE", path, ""); }

nlohmann::json Emulator::Requests(const std::string& query, int min, int timeout_ms) const {
  return Get("requests?" + query + "&min=" + std::to_string(min) + "&timeout_ms=" + std::to_string(timeout_ms));
}

nlohmann::json Emulator::Events(const std::string& query, int min, int timeout_ms) const {
  return Get("events?" + query + "&min=" + std::to_string(min) + "&timeout_ms=" + std::to_string(timeout_ms));
}

int ProxyPortOf(const Emulator& emulator) {
  // Where the emulator listens, which is the requested port unless something else held that one.
  const auto listening = emulator.Events("event=proxy-listening");
  const std::string address = listening.at(0)["detail"].get<std::string>();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

}  // namespace qb::test
