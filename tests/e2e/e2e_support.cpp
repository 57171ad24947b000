#include "e2e_support.h"

#include <stdexcept>

namespace qb::e2e {

nlohmann::json TunnelOf(const test::Emulator& emulator, const std::string& kind) {
  nlohmann::json newest;
  for (const auto& tunnel : emulator.Get("tunnels")) {
    if (tunnel["kind"] == kind) newest = tunnel;
  }
  return newest;
}

WebSite::WebSite(const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) root_.Write(path, content);
  port_ = test::FreePort();
  server_ = std::make_unique<Daemon>(std::vector<std::string>{kPython, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                                              "--directory", root_.path(), std::to_string(port_)});
  if (!WaitUntilListening(port_)) throw std::runtime_error("the web site did not start: " + server_->Log());
}

std::string WebSite::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

HttpProxy::HttpProxy() {
  port_ = test::FreePort();
  // Only loopback targets: whatever else a browser asks for is refused by the filter.
  const std::string filter = dir_.Write("filter", "^127\\.0\\.0\\.1$\n");
  const std::string config = dir_.Write(
      "tinyproxy.conf", "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 60\nMaxClients 300\nAllow 127.0.0.1\nLogLevel Info\n"
                            "LogFile \"" +
                            dir_.path() + "/tinyproxy.log\"\nFilter \"" + filter +
                            "\"\nFilterType ere\nFilterURLs Off\nFilterDefaultDeny Yes\nDisableViaHeader Yes\n");
  proxy_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
  if (!WaitUntilListening(port_)) throw std::runtime_error("tinyproxy did not start: " + proxy_->Log());
}

}  // namespace qb::e2e
