// The user's home directory on macOS: $HOME, or the password database's entry for this user,
// since programs started by launchd or an IDE on a Mac do not always have HOME set.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "os/system.h"

namespace qb {

std::string HomeDirectory() {
  if (std::string home = EnvironmentValue("HOME"); !home.empty()) return home;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return "";
  }
  return found->pw_dir;
}

}  // namespace qb
