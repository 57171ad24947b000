#include "e2e_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qb::e2e {

using Clock = std::chrono::steady_clock;

std::string Settings(const test::Emulator& emulator, const std::string& more) {
  return std::string("quorbit-apikey: ") + test::Emulator::kApiKey + "\nquorbit-user: me@example.com\n" +
         "quorbit-project: " + kProject + "\nquorbit-baseuri: " + emulator.url() + "\nverbose: true\n" + more;
}

nlohmann::json TunnelOf(const test::Emulator& emulator, const std::string& kind) {
  nlohmann::json newest;
  for (const auto& tunnel : emulator.Get("tunnels")) {
    if (tunnel["kind"] == kind) newest = tunnel;
  }
  return newest;
}

int ProxyPortOf(const test::Emulator& emulator) {
  const auto created = emulator.Requests("method=POST");
  return nlohmann::json::parse(created.at(0)["body"].get<std::string>())["proxyPort"].get<int>();
}

std::vector<std::string> CypressChromeArgs(int cdp_port, int proxy_port, const std::string& profile_dir) {
  std::vector<std::string> args = {
      "about:blank", "--test-type", "--ignore-certificate-errors", "--start-maximized",
      "--silent-debugger-extension-api", "--no-default-browser-check", "--no-first-run", "--noerrdialogs",
      "--enable-fixed-layout", "--disable-popup-blocking", "--disable-password-generation",
      "--disable-single-click-autofill", "--disable-prompt-on-repos", "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding", "--disable-renderer-throttling",
      "--disable-backgrounding-occluded-windows", "--disable-restore-session-state",
      "--disable-new-profile-management", "--disable-new-avatar-menu", "--allow-insecure-localhost",
      "--reduce-security-for-testing", "--enable-automation", "--disable-print-preview",
      "--disable-component-extensions-with-background-pages", "--disable-device-discovery-notifications",
      "--autoplay-policy=no-user-gesture-required", "--disable-site-isolation-trials", "--metrics-recording-only",
      "--disable-prompt-on-repost", "--disable-hang-monitor", "--disable-sync", "--disable-web-resources",
      "--safebrowsing-disable-download-protection", "--disable-client-side-phishing-detection",
      "--disable-component-update", "--simulate-outdated-no-au='Tue, 31 Dec 2099 23:59:59 GMT'",
      "--disable-default-apps", "--disable-features=Translate", "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream", "--disable-ipc-flooding-protection",
      "--disable-backgrounding-occluded-window", "--disable-breakpad", "--password-store=basic",
      "--use-mock-keychain", "--disable-dev-shm-usage", "--enable-precise-memory-info", "--disable-gpu",
      "--no-sandbox"};
  for (std::string arg : {"--proxy-server=http://localhost:" + std::to_string(proxy_port),
                          std::string("--proxy-bypass-list=<-loopback>"), std::string("--headless=new"),
                          std::string("--window-size=1280,720"), std::string("--force-device-scale-factor=1"),
                          "--remote-debugging-port=" + std::to_string(cdp_port),
                          std::string("--remote-debugging-address=127.0.0.1"), "--user-data-dir=" + profile_dir,
                          "--disk-cache-dir=" + profile_dir + "/CypressCache"}) {
    args.push_back(std::move(arg));
  }
  return args;
}

Bridge::Bridge(const std::string& settings, const std::vector<std::string>& args) {
  dir_.Write("home/.keep", "");
  dir_.Write("settings.yaml", settings + "logfile: " + dir_.path() + "/bridge.log\n");
  test::ProcessOptions options;
  options.argv = {QB_BRIDGE_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = test::BaseEnvironment();
  options.env["HOME"] = dir_.path() + "/home";
  options.env["QUORBIT_CYPRESSBRIDGE_CONFIGPATH"] = dir_.path() + "/settings.yaml";
  options.cwd = dir_.path();
  process_ = std::make_unique<test::ChildProcess>(options);
}

bool Bridge::WaitForLog(const std::string& text, std::chrono::milliseconds limit, int times) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string log = Log();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    if (found >= times) return true;
    if (Clock::now() > deadline) return false;
    // The log file gives no notice of new lines: look again after a short pause, meanwhile
    // taking in the bridge's console so that it never blocks on a full pipe.
    process_->WaitForOutput("\x01 never printed \x01", 50ms);
  }
}

test::ProcessResult Bridge::Interrupt(std::chrono::milliseconds limit) {
  process_->Signal(SIGINT);
  auto result = process_->Wait(limit);
  // A sanitizer report of the bridge itself fails the test that launched it.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
  return result;
}

Daemon::Daemon(std::vector<std::string> argv, std::string cwd) {
  test::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = test::BaseEnvironment();
  options.cwd = std::move(cwd);
  process_ = std::make_unique<test::ChildProcess>(options);
}

Daemon::~Daemon() {
  process_->Signal(SIGTERM);
  process_->Wait(10s);
}

std::string Daemon::Output() {
  process_->WaitForOutput("\x01 never printed \x01", 10ms);
  return process_->Out() + process_->Err();
}

bool WaitUntilListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    LocalClient probe(port, 1s);
    if (probe.connected()) return true;
    if (Clock::now() > deadline) return false;
    ::usleep(20 * 1000);  // nothing to wait on until the program listens
  }
}

WebSite::WebSite(const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) root_.Write(path, content);
  port_ = test::FreePort();
  server_ = std::make_unique<Daemon>(std::vector<std::string>{kPython, "-u", "-m", "http.server", "--bind",
                                                              "127.0.0.1", "--directory", root_.path(),
                                                              std::to_string(port_)});
  if (!WaitUntilListening(port_)) throw std::runtime_error("the web site did not start: " + server_->Output());
}

std::string WebSite::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpProxy::HttpProxy() {
  port_ = test::FreePort();
  // Only loopback targets: whatever else a browser asks for is refused by the filter.
  const std::string filter = dir_.Write("filter", "^127\\.0\\.0\\.1$\n");
  const std::string config = dir_.Write(
      "tinyproxy.conf", "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 60\nMaxClients 300\nAllow 127.0.0.1\nLogLevel Info\n"
                            "LogFile \"" + dir_.path() + "/tinyproxy.log\"\nFilter \"" + filter +
                            "\"\nFilterType ere\nFilterURLs Off\nFilterDefaultDeny Yes\nDisableViaHeader Yes\n");
  proxy_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
  if (!WaitUntilListening(port_)) throw std::runtime_error("tinyproxy did not start: " + proxy_->Output());
}

LocalClient::LocalClient(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

LocalClient::~LocalClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LocalClient::Send(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string LocalClient::ReceiveUntil(const std::string& text) {
  std::string got;
  char buffer[16384];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::string LocalClient::Receive(size_t n) {
  std::string got;
  char buffer[65536];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

bool LocalClient::WaitForEnd() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE;  // EAGAIN: the limit passed
  }
}

}  // namespace qb::e2e

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>

namespace qb::e2e {
namespace {

std::string Hex(const unsigned char* data, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

struct EchoConnection {
  int fd = -1;
  std::string pending;  // received, not yet echoed
  bool ended = false;   // the client ended its sending
  EVP_MD_CTX* hash = nullptr;
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

EchoHashServer::EchoHashServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1024) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("the echo server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

EchoHashServer::~EchoHashServer() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> EchoHashServer::WaitForDigests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return digests_.size() >= n; });
  return digests_;
}

void EchoHashServer::Serve() {
  std::vector<EchoConnection> connections;
  const auto finish = [&](EchoConnection& c) {
    ::close(c.fd);
    EVP_MD_CTX_free(c.hash);
    c.fd = -1;
  };
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : connections) {
      short events = 0;
      // Echo what came before taking more, so that a slow reader slows its writer down.
      if (!c.ended && c.pending.size() < (1u << 20)) events |= POLLIN;
      if (!c.pending.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    for (size_t i = 0; i < connections.size(); ++i) {
      EchoConnection& c = connections[i];
      const short revents = fds[i + 2].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.pending.append(buffer, static_cast<size_t>(n));
          EVP_DigestUpdate(c.hash, buffer, static_cast<size_t>(n));
        } else if (n == 0 && !c.ended) {
          c.ended = true;
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned int size = 0;
          EVP_DigestFinal_ex(c.hash, digest, &size);
          std::lock_guard lock(mu_);
          digests_.push_back(Hex(digest, size));
          changed_.notify_all();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          finish(c);
          continue;
        }
      }
      if ((revents & POLLOUT) && !c.pending.empty()) {
        const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.pending.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          finish(c);
          continue;
        }
      }
      if (c.ended && c.pending.empty()) finish(c);
    }
    std::erase_if(connections, [](const EchoConnection& c) { return c.fd < 0; });
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        EchoConnection c;
        c.fd = fd;
        c.hash = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c.hash, EVP_sha256(), nullptr);
        connections.push_back(std::move(c));
      }
    }
  }
  for (auto& c : connections) finish(c);
}

}  // namespace qb::e2e
