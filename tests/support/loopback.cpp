#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "common/openssl_ptr.h"
#include "support/descriptors.h"

namespace qb::test {

LoopbackClient::LoopbackClient(int port, std::chrono::milliseconds limit) {
  FileDescriptor owned(NewTcpSocket());
  const int fd = owned.get();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = std::move(owned);
}

LoopbackClient::~LoopbackClient() = default;

bool LoopbackClient::SendBytes(const void* data, size_t n) {
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < n) {
    const ssize_t w = ::send(fd_.get(), bytes + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

void LoopbackClient::EndSending() { ::shutdown(fd_.get(), SHUT_WR); }

std::string LoopbackClient::ReceiveUntil(const std::string& text) {
  std::string got;
  char buffer[16384];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::string LoopbackClient::Receive(size_t n) {
  std::string got(n, '\0');
  got.resize(ReceiveInto(got.data(), n));
  return got;
}

size_t LoopbackClient::ReceiveInto(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_.get(), out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

std::optional<std::string> LoopbackClient::ReceiveToEnd() {
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return got;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;  // the limit passed
    return got;                                                        // a reset ends the stream as well
  }
}

void LoopbackClient::Close(bool reset) {
  if (!fd_) return;
  if (reset) {
    linger option{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  fd_.Reset();
}

namespace {

std::string DigestHex(const unsigned char* digest, unsigned int size) {
  return test::Hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

struct EchoConnection {
  FileDescriptor fd;
  std::string pending;  // received, not yet echoed
  bool ended = false;   // the client ended its sending
  openssl::MdCtx hash;
};

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

bool Listening(int port) {
  const FileDescriptor probe(NewTcpSocket());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return DigestHex(digest, size);
}

EchoServer::EchoServer() {
  listen_fd_.Reset(NewTcpSocket(/*nonblocking=*/true));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wake[2] = {-1, -1};
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 1024) != 0 || NewPipe(wake, /*nonblocking=*/true) != 0) {
    throw std::runtime_error("the echo server cannot listen");
  }
  wake_read_.Reset(wake[0]);
  wake_write_.Reset(wake[1]);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

EchoServer::~EchoServer() {
  (void)::write(wake_write_.get(), "x", 1);
  thread_.join();
}

std::vector<std::string> EchoServer::WaitForDigests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return digests_.size() >= n; });
  return digests_;
}

void EchoServer::Serve() {
  std::vector<EchoConnection> connections;
  const auto finish = [](EchoConnection& c) {
    c.fd.Reset();
    c.hash.reset();
  };
  for (;;) {
    std::vector<pollfd> fds = {{wake_read_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    for (const auto& c : connections) {
      short events = 0;
      // Echo what came before taking more, so that a slow reader slows its writer down.
      if (!c.ended && c.pending.size() < (1u << 20)) events |= POLLIN;
      if (!c.pending.empty()) events |= POLLOUT;
      fds.push_back({c.fd.get(), events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    for (size_t i = 0; i < connections.size(); ++i) {
      EchoConnection& c = connections[i];
      const short revents = fds[i + 2].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          c.pending.append(buffer, static_cast<size_t>(n));
          EVP_DigestUpdate(c.hash.get(), buffer, static_cast<size_t>(n));
        } else if (n == 0 && !c.ended) {
          c.ended = true;
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned int size = 0;
          EVP_DigestFinal_ex(c.hash.get(), digest, &size);
          std::lock_guard lock(mu_);
          digests_.push_back(DigestHex(digest, size));
          changed_.notify_all();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          finish(c);
          continue;
        }
      }
      if ((revents & POLLOUT) && !c.pending.empty()) {
        const ssize_t n = ::send(c.fd.get(), c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.pending.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          finish(c);
          continue;
        }
      }
      if (c.ended && c.pending.empty()) finish(c);
    }
    std::erase_if(connections, [](const EchoConnection& c) { return !c.fd; });
    if (fds[1].revents & POLLIN) {
      for (;;) {
        FileDescriptor fd(AcceptConnection(listen_fd_.get(), /*nonblocking=*/true));
        if (!fd) break;
        EchoConnection c;
        c.fd = std::move(fd);
        c.hash.reset(EVP_MD_CTX_new());
        EVP_DigestInit_ex(c.hash.get(), EVP_sha256(), nullptr);
        connections.push_back(std::move(c));
      }
    }
  }
}

}  // namespace qb::test
