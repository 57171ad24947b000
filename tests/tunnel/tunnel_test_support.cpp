#include "tunnel_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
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

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void SetTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

IoThread::IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() {
  guard_.reset();
  io_.stop();
  thread_.join();
}

void IoThread::Run(asio::awaitable<void> work, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(io_, std::move(work), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("I/O work did not end in time");
  result.get();
}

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

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd_, 30s);
  const sockaddr_in address = Loopback(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() { Close(); }

bool Client::Send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Client::Receive(size_t n) {
  std::string got;
  char buffer[65536];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

std::optional<std::string> Client::ReceiveToEnd() {
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
    if (r == 0) return got;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return got;  // a reset ends the stream as well
    }
    got.append(buffer, static_cast<size_t>(r));
  }
}

void Client::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  ::close(fd_);
  fd_ = -1;
}

EchoServer::EchoServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  ::listen(listen_fd_, 64);
  thread_ = std::thread([fd = listen_fd_] {
    // One connection at a time is all the tests need; shutdown() of the listener ends the loop.
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      SetTimeouts(conn, 30s);
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (::send(conn, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(conn);
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}


int OpenFdCount() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

StdoutCapture::StdoutCapture() {
  char pattern[] = "/tmp/qb-stdout-XXXXXX";
  const int fd = ::mkstemp(pattern);
  path_ = pattern;
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (finished_) return "";
  finished_ = true;
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path_.c_str());
  return text.str();
}

namespace {
}  // namespace

Peer::Peer(std::vector<std::string> args)
    : PeerProcess([&] {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(QB_TUNNEL_PEERS_DIR) + "/ws_peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {}

}  // namespace qb::tunnel::test
