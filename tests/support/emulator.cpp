#include "support/emulator.h"

#include <curl/curl.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qb::test {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpAnswer HttpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers) {
  CURL* curl = curl_easy_init();
  HttpAnswer answer;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 150L);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
  return answer;
}

Emulator::Emulator(std::vector<std::string> flags, std::map<std::string, std::string> env) {
  const std::string ready = dir_.path() + "/ready.json";
  ProcessOptions options;
  options.argv = {QB_EMULATOR_BINARY, "-base", "/api/v1", "-ready-file", ready, "-log-file", dir_.path() + "/emulator.log"};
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
