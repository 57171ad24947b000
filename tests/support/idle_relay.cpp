#include "support/idle_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace qb::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

struct Pair {
  int client;
  int upstream;
  Clock::time_point last;
};

}  // namespace

IdleRelay::IdleRelay(int upstream_port, std::chrono::milliseconds idle_limit)
    : upstream_port_(upstream_port), idle_limit_(idle_limit) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("idle relay: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

IdleRelay::~IdleRelay() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void IdleRelay::Run() {
  std::vector<Pair> pairs;
  const auto drop = [&pairs](size_t i) {
    ::close(pairs[i].client);
    ::close(pairs[i].upstream);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  };
  char buffer[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.upstream, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 50);  // the stop flag is looked at this often
    if (fds[0].revents & POLLIN) {
      const int client = ::accept(listener_, nullptr, nullptr);
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in target = Loopback(upstream_port_);
      if (client >= 0 && upstream >= 0 &&
          ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        pairs.push_back({client, upstream, Clock::now()});
      } else {
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
      }
    }
    // Back to front, so that dropping a pair leaves the indices of the others' descriptors.
    const size_t polled = (fds.size() - 1) / 2;
    for (size_t i = polled; i-- > 0;) {
      bool ended = false;
      for (int side = 0; side < 2 && !ended; ++side) {
        const pollfd& f = fds[1 + 2 * i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(f.fd, buffer, sizeof buffer, 0);
        const int other = side == 0 ? pairs[i].upstream : pairs[i].client;
        ended = n <= 0 || !SendAll(other, buffer, static_cast<size_t>(n));
        pairs[i].last = Clock::now();
      }
      if (ended) {
        drop(i);
      } else if (Clock::now() - pairs[i].last > idle_limit_) {
        ++idle_drops_;
        drop(i);
      }
    }
  }
  while (!pairs.empty()) drop(pairs.size() - 1);
}

}  // namespace qb::test
