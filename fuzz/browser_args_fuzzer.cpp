// Feeds the Chrome and Firefox argument rules with arbitrary command lines, browser versions and
// user.js contents. Input: one selector byte, then the arguments, a zero byte, and the browser
// version (Chrome) or the user.js content (Firefox).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "launcher/browser_args.h"

namespace {

// One profile directory per run; each Firefox input rewrites its user.js.
class ProfileDir {
 public:
  ProfileDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) abort();
    path_ = pattern;
  }
  ~ProfileDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void WriteUserJs(std::string_view content) const {
    std::ofstream(path_ + "/user.js", std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::string path_;
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ProfileDir profile;
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find('\0');
  std::string args(rest.substr(0, split));
  const std::string_view second = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  const int64_t new_proxy_port = 10000 + (selector >> 3) * 1571;

  if ((selector & 1) == 0) {
    const auto result = qb::TranslateChromeArgs(args, new_proxy_port, std::string(second));
    if (result.ok()) {
      check(all_digits(result->debugging_port) && all_digits(result->proxy_port));
      check(result->foxdriver_port == "-1" && result->marionette_port == "-1");
    } else {
      check(!result.error().text().empty());
    }
    return 0;
  }

  static constexpr const char* kVersions[] = {"v12", "v13", "v14", "v15"};
  const std::string cypress_version = kVersions[(selector >> 1) & 3];
  profile.WriteUserJs(second);
  // Half the inputs name the profile just written; the others bring their own "-profile".
  if (selector & 8) args += " -profile " + profile.path();
  const auto result = qb::TranslateFirefoxArgs(args, new_proxy_port, cypress_version);
  if (result.ok()) {
    check(all_digits(result->debugging_port) && !result->proxy_port.empty());
    check(result->new_args.ends_with("END:" + cypress_version));
    check(result->new_args.find(" --tempArgBEGIN:") != std::string::npos);
  } else {
    check(!result.error().text().empty());
  }
  return 0;
}
