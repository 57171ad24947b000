// What the end-to-end tests share beyond tests/support: the local peers that stand in for
// Cypress's side (a web site, an HTTP proxy) and views of the emulator. Every wait is bounded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/emulator.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qb::e2e {

using namespace std::chrono_literals;
using test::Bridge;
using test::CypressChromeArgs;
using test::Daemon;
using test::EchoServer;
using test::LoopbackClient;
using test::ProxyPortOf;
using test::SessionSettings;
using test::Sha256Hex;
using test::WaitUntilListening;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";
constexpr const char* kPython = "/usr/bin/python3";

// The emulator's newest tunnel of `kind` (admin API), or null.
nlohmann::json TunnelOf(const test::Emulator& emulator, const std::string& kind);

// A small web site on 127.0.0.1, served by Python's http.server.
class WebSite {
 public:
  // `files`: path under the site root to content.
  explicit WebSite(const std::map<std::string, std::string>& files);
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The server's request lines.
  std::string Log() { return server_->Log(); }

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

}  // namespace qb::e2e
