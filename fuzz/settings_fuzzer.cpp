// The settings reader on arbitrary file content: any outcome but a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/launch_settings.h"
#include "launcher/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto file = qb::Settings::Parse(content);
  if (!file.ok()) return 0;
  const auto settings = qb::ReadLaunchSettings(file.value(), {"/home/fuzz", [](const std::string&) { return ""; }});
  (void)qb::ShowLaunchSettings(settings);
  return 0;
}
