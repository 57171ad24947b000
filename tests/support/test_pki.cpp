#include "support/test_pki.h"

#include <cstdlib>
#include <stdexcept>

#include "support/process.h"

namespace qb::test {

void RunOrThrow(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = BaseEnvironment();
  const auto result = RunProcess(options);
  if (result.exit_status != 0) throw std::runtime_error(options.argv[0] + " failed: " + result.err);
}

namespace {

// Debian's openssl tool; QB_TEST_OPENSSL names another where /usr/bin has none of OpenSSL 3
// (macOS, whose /usr/bin/openssl is LibreSSL's, without `rehash`).
std::string OpensslTool() {
  const char* named = std::getenv("QB_TEST_OPENSSL");
  return named && *named ? named : "/usr/bin/openssl";
}

}  // namespace

TestPki::TestPki(const std::string& server_name) {
  const std::string openssl = OpensslTool();
  for (const std::string ca : {"ca", "other-ca"}) {
    RunOrThrow({openssl,
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                Path(ca + ".key"),
                "-out",
                Path(ca + ".pem"),
                "-days",
                "2",
                "-subj",
                "/CN=quorbit test " + ca,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
  }
  RunOrThrow({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              Path("server.key"), "-out", Path("server.csr"), "-subj", "/CN=" + server_name});
  dir.Write("server.ext", "subjectAltName=DNS:" + server_name +
                              "\nbasicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  RunOrThrow({openssl, "x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
              "-CAcreateserial", "-out", Path("server.pem"), "-days", "2", "-extfile", Path("server.ext")});
  dir.Write("ca-dir/ca.pem", dir.Read("ca.pem"));
  RunOrThrow({openssl, "rehash", Path("ca-dir")});
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace qb::test
