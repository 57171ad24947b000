// Test certificates made with the openssl tool, and environment settings scoped to a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qb::test {

// Runs a program to its end; throws with its error output when it fails.
void RunOrThrow(std::vector<std::string> argv);

// A test authority ("ca.pem", also hashed in "ca-dir"), another one ("other-ca.pem"), and a
// server certificate for `server_name` from the first ("server.pem", "server.key").
struct TestPki {
  TempDir dir;
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  explicit TestPki(const std::string& server_name = "localhost");
};

// Sets an environment variable for the life of the object; an empty value unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qb::test
