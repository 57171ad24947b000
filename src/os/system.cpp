// The parts of the operating-system helpers that std::filesystem makes the same everywhere.
#include "os/system.h"

#include <cstring>

namespace qb {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  // "/" between the parts on every system, as the paths the bridge writes in its texts have.
  const std::u8string utf8 = path.generic_u8string();
  return std::string(utf8.begin(), utf8.end());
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
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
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
