#include "tunnel_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qb::tunnel::test {

void LogCapture::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    text_.append(data);
  }
  changed_.notify_all();
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

namespace {
int Occurrences(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}
}  // namespace

int LogCapture::Count(const std::string& text) const {
  std::lock_guard lock(mu_);
  return Occurrences(text_, text);
}

bool LogCapture::WaitFor(const std::string& text, int times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Only what arrived since the last look is searched: some tests log tens of thousands of lines.
  size_t scanned = 0;
  int found = 0;
  return changed_.wait_for(lock, limit, [&] {
    for (size_t at = text_.find(text, scanned); at != std::string::npos; at = text_.find(text, at + text.size())) {
      ++found;
      scanned = at + text.size();
    }
    if (text_.size() >= text.size()) scanned = std::max(scanned, text_.size() - text.size() + 1);
    return found >= times;
  });
}

Peer::Peer(std::vector<std::string> args)
    : PeerProcess([&] {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(QB_TUNNEL_PEERS_DIR) + "/ws_peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {}

}  // namespace qb::tunnel::test
