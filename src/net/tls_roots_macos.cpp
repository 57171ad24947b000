// Where the trusted roots are on macOS: /etc/ssl/cert.pem, which the system keeps in step with its
// own roots, or SSL_CERT_FILE / SSL_CERT_DIR; and the roots an administrator added to the System
// keychain (a company's TLS-inspecting proxy installs its root there). The keychain is read
// through /usr/bin/security, since the Security framework is not at hand to a build from Linux,
// and only when a peer's chain ends in a root that the others do not hold.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "net/tls_roots.h"

namespace qb::net {
namespace {

// The PEM export of every certificate in the System keychain, or "" when it cannot be had.
// A fixed program with fixed arguments and an empty environment: nothing of the user's reaches it.
std::string SystemKeychainPem() {
  constexpr size_t kLimit = 32 << 20;
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  ::posix_spawn_file_actions_addclose(&actions, out[1]);
  char program[] = "/usr/bin/security";
  char command[] = "find-certificate";
  char all[] = "-a";
  char pem[] = "-p";
  char keychain[] = "/Library/Keychains/System.keychain";
  char* argv[] = {program, command, all, pem, keychain, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text.size() + static_cast<size_t>(n) > kLimit) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return "";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace

const char* const kSystemStoreName = "the System keychain";

bool AddSystemStoreRoots(SSL_CTX* context) {
  AddRootsOnDemand(context, SystemKeychainPem);
  return true;
}

TrustSources TrustSources::System() {
  TrustSources sources = OpenSslBuiltins();
  // A bridge built with Homebrew's OpenSSL looks in Homebrew's folder first.
  sources.fallback_files = {"/etc/ssl/cert.pem"};
  sources.system_store = true;
  return sources;
}

}  // namespace qb::net
