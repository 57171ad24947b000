// The bridge launched as Cypress launches a browser, against the platform emulator.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qb::test {

inline constexpr const char* kProjectId = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

// The settings file of a launch against `emulator` (debug lines on), with `more` YAML lines.
std::string SessionSettings(const Emulator& emulator, const std::string& more = "");

// A headless Chrome run of Cypress 13 on Linux, as Cypress spawns the browser.
std::vector<std::string> CypressChromeArgs(int cdp_port, int proxy_port, const std::string& profile_dir);

class Bridge {
 public:
  // Writes `settings` (and a log file in its own directory) and starts the built bridge with
  // `args`, a HOME of its own and `extra_env`. With `read_output` false its standard output is
  // left unread, as by a caller that never looks, until process().StartReadingOutput().
  // Under AddressSanitizer the bridge also checks for leaks when it ends.
  Bridge(const std::string& settings, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& extra_env = {}, bool read_output = true);

  ChildProcess& process() { return *process_; }
  std::string Log() const { return dir_.Read("bridge.log"); }
  // Waits until the log holds `text` `times` times; false when time ran out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60), int times = 1);
  // Interrupts the bridge as Cypress stops it and waits for its end; a sanitizer report of the
  // bridge fails the test.
  ProcessResult Interrupt(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qb::test
