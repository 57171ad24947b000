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

TestPki::TestPki(const std::string& server_name) {
  for (const std::string ca : {"ca", "other-ca"}) {
    RunOrThrow({"/usr/bin/openssl",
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
  RunOrThrow({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", Path("server.key"), "-out", Path("server.csr"), "-subj", "/CN=" + server_name});
  dir.Write("server.ext", "subjectAltName=DNS:" + server_name +
                              "\nbasicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  RunOrThrow({"/usr/bin/openssl", "x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
              Path("ca.key"), "-CAcreateserial", "-out", Path("server.pem"), "-days", "2", "-extfile",
              Path("server.ext")});
  dir.Write("ca-dir/ca.pem", dir.Read("ca.pem"));
  RunOrThrow({"/usr/bin/openssl", "rehash", Path("ca-dir")});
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
