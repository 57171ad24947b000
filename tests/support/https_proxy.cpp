#include "support/https_proxy.h"

#include <stdexcept>

#include "support/process.h"

namespace qb::test {

HttpsProxy::HttpsProxy(const std::string& user, const std::string& password, const std::string& cert,
                       const std::string& key)
    : plain_port_(FreePort()), tls_port_(FreePort()) {
  const std::string tinyproxy_config =
      dir_.Write("tinyproxy.conf", "Port " + std::to_string(plain_port_) +
                                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                       "BasicAuth " +
                                       user + " " + password + "\n");
  tinyproxy_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", tinyproxy_config});
  const std::string stunnel_config =
      dir_.Write("stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(tls_port_) +
                                     "\nconnect = 127.0.0.1:" + std::to_string(plain_port_) + "\ncert = " + cert +
                                     "\nkey = " + key + "\n");
  stunnel_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/bin/stunnel4", stunnel_config});
  if (!WaitUntilListening(plain_port_) || !WaitUntilListening(tls_port_)) {
    throw std::runtime_error("the https proxy did not start: " + Log());
  }
}

std::string HttpsProxy::Log() { return tinyproxy_->Log() + stunnel_->Log(); }

}  // namespace qb::test
