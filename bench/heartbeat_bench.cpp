// The client's cost of one heartbeat: a GET over TLS to the platform emulator, through the REST
// client as the session sends it (a fresh connection, the process's TLS context).
//
//   heartbeat_bench [--count N] [--runs N] [--system-roots]
//
// --system-roots trusts the system's bundle (/etc/ssl/certs/ca-certificates.crt) besides the
// test authority, as a user's machine has it: loading the roots is then a real cost. Prints the thread's CPU time per
// heartbeat (median and range over 5 runs of N). Under callgrind, two counts give the instructions of one heartbeat
// without the start-up: see bench/heartbeat.sh.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/writer.h"
#include "platform/http_client.h"
#include "platform/platform_client.h"
#include "support/emulator.h"
#include "support/test_pki.h"

namespace {

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  int runs = 5;
  bool system_roots = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--system-roots") == 0) system_roots = true;
    if (i + 1 < argc && std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (i + 1 < argc && std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  qb::test::TestPki pki("localhost");
  std::string roots = pki.Path("ca.pem");
  if (system_roots) {
    std::ostringstream bundle;
    bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(roots).rdbuf();
    roots = pki.dir.Write("bundle.pem", bundle.str());
  }
  setenv("SSL_CERT_FILE", roots.c_str(), 1);
  qb::test::Emulator emulator({"-no-browser", "-admin-listen", "127.0.0.1:0", "-tls-cert", pki.Path("server.pem"),
                               "-tls-key", pki.Path("server.key")});
  qb::PlatformSettings settings;
  settings.server = "https://localhost:" + emulator.listen().substr(emulator.listen().rfind(':') + 1) + "/api/v1";
  auto client = qb::NewPlatformClient(std::make_shared<qb::StringSink>(), settings);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  qb::HttpRequest request;
  request.method = "GET";
  request.url = settings.server + "/heartbeat/cypress/bench";
  request.headers["Quorbit.api-Token"] = {qb::test::Emulator::kApiKey};
  std::vector<double> per_heartbeat;
  for (int run = 0; run < runs; ++run) {
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < count; ++i) {
      auto reply = qb::SendHttpRequest((*client)->transport, request);
      if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().text().c_str());
        return 1;
      }
    }
    if (count > 0) per_heartbeat.push_back((ThreadCpuSeconds() - start) / count);
  }
  if (per_heartbeat.empty()) return 0;
  std::sort(per_heartbeat.begin(), per_heartbeat.end());
  std::printf("CPU per heartbeat: %.0f us (median of %d runs of %d; range %.0f-%.0f us)\n",
              per_heartbeat[per_heartbeat.size() / 2] * 1e6, runs, count, per_heartbeat.front() * 1e6,
              per_heartbeat.back() * 1e6);
  return 0;
}
