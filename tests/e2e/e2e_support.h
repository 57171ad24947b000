// What the end-to-end tests share: the bridge launched as Cypress launches a browser, the local
// peers that stand in for Cypress's side (a web site, an HTTP proxy), and blocking loopback
// clients. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qb::e2e {

using namespace std::chrono_literals;

constexpr const char* kProject = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";
constexpr const char* kPython = "/usr/bin/python3";

// The settings file of a launch against `emulator`, with `more` YAML lines appended.
std::string Settings(const test::Emulator& emulator, const std::string& more = "");

// The emulator's newest tunnel of `kind` (admin API), or null.
nlohmann::json TunnelOf(const test::Emulator& emulator, const std::string& kind);
// The remote browser's proxy port, from the session's creation body.
int ProxyPortOf(const test::Emulator& emulator);

// A headless Chrome run of Cypress 13 on Linux, as Cypress spawns the browser.
std::vector<std::string> CypressChromeArgs(int cdp_port, int proxy_port, const std::string& profile_dir);

// The bridge, launched as Cypress launches a browser.
class Bridge {
 public:
  Bridge(const std::string& settings, const std::vector<std::string>& args);

  test::ChildProcess& process() { return *process_; }
  std::string Log() const { return dir_.Read("bridge.log"); }
  // Waits until the log holds `text` `times` times; false when the bridge ended or time ran out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 60s, int times = 1);
  // Interrupts the bridge as Cypress stops it and waits for its end.
  test::ProcessResult Interrupt(std::chrono::milliseconds limit = 60s);

 private:
  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> process_;
};

// A child program that runs for the whole test; stopped with SIGTERM.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv, std::string cwd = "");
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  std::string Output();

 private:
  std::unique_ptr<test::ChildProcess> process_;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitUntilListening(int port, std::chrono::milliseconds limit = 30s);

// A small web site on 127.0.0.1, served by Python's http.server.
class WebSite {
 public:
  // `files`: path under the site root to content.
  explicit WebSite(const std::map<std::string, std::string>& files);
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The server's request lines.
  std::string Log() { return server_->Output(); }

 private:
  test::TempDir root_;
  int port_ = 0;
  std::unique_ptr<Daemon> server_;
};

// tinyproxy on 127.0.0.1, standing in for Cypress's proxy. It forwards only to 127.0.0.1.
class HttpProxy {
 public:
  HttpProxy();
  int port() const { return port_; }
  std::string Log() const { return dir_.Read("tinyproxy.log"); }

 private:
  test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Daemon> proxy_;
};

// A blocking loopback client; every receive is bounded by a socket time limit.
class LocalClient {
 public:
  explicit LocalClient(int port, std::chrono::milliseconds limit = 30s);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads until `text` was received; what came, also when the stream ended or time ran out.
  std::string ReceiveUntil(const std::string& text);
  // Exactly `n` bytes, or fewer when the stream ended or the limit passed.
  std::string Receive(size_t n);
  // True when the peer ends the stream (end or reset) before the limit, reading what comes.
  bool WaitForEnd();

 private:
  int fd_ = -1;
};

// A TCP server on 127.0.0.1 that echoes every byte of every connection and keeps the SHA-256 of
// what each connection brought, once that connection ended its sending. One thread, one poll
// loop, any number of connections.
class EchoHashServer {
 public:
  EchoHashServer();
  ~EchoHashServer();
  EchoHashServer(const EchoHashServer&) = delete;
  EchoHashServer& operator=(const EchoHashServer&) = delete;

  int port() const { return port_; }
  // The digests (hex) of the connections that ended their sending, once there are `n` of them
  // or the limit passed.
  std::vector<std::string> WaitForDigests(size_t n, std::chrono::milliseconds limit = 60s);

 private:
  void Serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> digests_;
  std::thread thread_;
};

// The SHA-256 of `data` in lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);

}  // namespace qb::e2e
