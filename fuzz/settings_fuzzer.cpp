// The settings reader on arbitrary file content: any outcome but a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto settings = qb::Settings::Parse(content);
  if (!settings.ok()) return 0;
  for (const char* key : {"logfile", "quorbit-apikey", "browserName", "version", "cypressVersion", "platform"}) {
    (void)settings->Text(key);
  }
  (void)settings->Boolean("verbose");
  (void)settings->DurationOf("sessionTimeout");
  return 0;
}
