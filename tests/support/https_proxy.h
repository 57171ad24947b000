// An https proxy made of real programs: tinyproxy with basic authentication on loopback, and
// stunnel's TLS listener in front of it with a certificate of the test authority.
#pragma once

#include <memory>
#include <string>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace qb::test {

class HttpsProxy {
 public:
  // `cert` and `key` name the certificate stunnel shows (for "localhost" with TestPki).
  HttpsProxy(const std::string& user, const std::string& password, const std::string& cert, const std::string& key);

  int tls_port() const { return tls_port_; }      // stunnel: TLS, then HTTP to tinyproxy
  int plain_port() const { return plain_port_; }  // tinyproxy itself
  std::string Log();

 private:
  TempDir dir_;
  int plain_port_;
  int tls_port_;
  std::unique_ptr<Daemon> tinyproxy_;
  std::unique_ptr<Daemon> stunnel_;
};

}  // namespace qb::test
