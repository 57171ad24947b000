// The parts of the operating-system helpers that std::filesystem makes the same everywhere.
#include "os/system.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"

namespace qb {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  // "/" between the parts on every system, as the paths the bridge writes in its texts have.
  const std::u8string utf8 = path.generic_u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string NativePath(std::string utf8) {
  constexpr auto kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  if (kSeparator != '/') std::replace(utf8.begin(), utf8.end(), '/', kSeparator);
  return utf8;
}

std::string WorkingDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? "." : Utf8FromPath(path);
}

bool PathExists(const std::string& path, bool directories) {
  std::error_code ec;
  const auto status = std::filesystem::status(PathFromUtf8(path), ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return directories || !std::filesystem::is_directory(status);
}

std::string SystemErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  // "No such file" becomes "no such file"; an initialism such as "EOF" stays.
  const bool initialism = text.size() > 1 && AsciiLower(text[1]) != text[1];
  if (!text.empty() && !initialism) text[0] = AsciiLower(text[0]);
  return text;
}

void EnsureParentDirectory(const std::string& file_path) {
  std::filesystem::path dir = PathFromUtf8(file_path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(dir, ec))) return;
  std::filesystem::create_directories(dir, ec);  // created as 0777 less the umask
}

}  // namespace qb
