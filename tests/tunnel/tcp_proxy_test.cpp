#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.h"
#include "support/descriptors.h"
#include "tunnel/tcp_proxy.h"
#include "tunnel_test_support.h"

namespace qb::tunnel {
namespace {

using namespace test;

// Stands in for an SSH channel whose far end echoes: the listener only needs a byte stream.
class EchoChannel final : public net::ByteStream {
 public:
  EchoChannel(asio::any_io_executor executor, std::function<void()> on_close)
      : executor_(executor), wake_(executor), on_close_(std::move(on_close)) {}

  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<net::IoResult> ReadSome(asio::mutable_buffer b) override {
    while (pending_.empty() && !closed_ && !write_closed_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_) co_return net::IoResult{asio::error::operation_aborted, 0};
    if (pending_.empty()) co_return net::IoResult{asio::error::eof, 0};  // our writer is done
    const size_t n = std::min(b.size(), pending_.size());
    std::copy_n(pending_.begin(), n, static_cast<char*>(b.data()));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    co_return net::IoResult{{}, n};
  }
  asio::awaitable<net::IoResult> Write(asio::const_buffer b) override {
    if (closed_) co_return net::IoResult{asio::error::bad_descriptor, 0};
    const char* data = static_cast<const char*>(b.data());
    pending_.insert(pending_.end(), data, data + b.size());
    wake_.cancel();
    co_return net::IoResult{{}, b.size()};
  }
  void CloseWrite() override {
    write_closed_ = true;
    wake_.cancel();
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    wake_.cancel();
    on_close_();
  }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  std::deque<char> pending_;
  bool closed_ = false;
  bool write_closed_ = false;
  std::function<void()> on_close_;
};

class EchoOpener final : public ChannelOpener {
 public:
  explicit EchoOpener(asio::any_io_executor executor) : executor_(executor) {}
  asio::awaitable<Result<std::shared_ptr<net::ByteStream>>> OpenChannel(std::string type, std::string extra) override {
    {
      std::lock_guard lock(mu_);
      last_type_ = type;
      last_extra_ = extra;
    }
    co_return std::shared_ptr<net::ByteStream>(std::make_shared<EchoChannel>(executor_, [this] {
      std::lock_guard lock(mu_);
      ++closed_;
      changed_.notify_all();
    }));
  }
  bool WaitForClosed(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return closed_ >= n; });
  }
  std::pair<std::string, std::string> LastOpen() {
    std::lock_guard lock(mu_);
    return {last_type_, last_extra_};
  }

 private:
  asio::any_io_executor executor_;
  std::mutex mu_;
  std::condition_variable changed_;
  int closed_ = 0;
  std::string last_type_;
  std::string last_extra_ = "unset";
};

class RefusingOpener final : public ChannelOpener {
 public:
  asio::awaitable<Result<std::shared_ptr<net::ByteStream>>> OpenChannel(std::string, std::string) override {
    co_return Error("ssh: rejected: connect failed (no target)");
  }
};

class TcpProxyTest : public ::testing::Test {
 protected:
  TcpProxyTest() {
    session_.set_info(true);
    session_.set_debug(true);
  }
  ~TcpProxyTest() override { ctx_->Cancel(); }

  std::shared_ptr<TcpProxy> NewProxy(CurrentChannelOpener opener) {
    return TcpProxy::Create(session_, std::move(opener), 0, Remote{"127.0.0.1", std::to_string(port_), "", "", false},
                            std::make_shared<BulkBuffers>(), nullptr);
  }
  std::string ProxyPrefix() const {
    return "client: cypresslogic: proxy#1:127.0.0.1:" + std::to_string(port_) + "=>:: ";
  }
  void StopAndExpectClosed() {
    ctx_->Cancel();
    EXPECT_TRUE(log_->WaitFor(ProxyPrefix() + "Listennet Closed due to done context\n"));
    EXPECT_TRUE(log_->WaitFor(ProxyPrefix() + "Proxy listener has closed\n"));
    EXPECT_FALSE(LoopbackClient(port_).connected());
  }

  IoThread io_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  Logger session_{log_, "client: cypresslogic"};
  std::shared_ptr<SessionContext> ctx_ = SessionContext::Create(io_.executor());
  int port_ = qb::test::FreePort();
};

TEST_F(TcpProxyTest, ForwardsEachConnectionOverANewChannelUntilTheSessionEnds) {
  auto opener = std::make_shared<EchoOpener>(io_.executor());
  auto proxy = NewProxy([opener] { return opener; });
  ASSERT_TRUE(proxy->Start(ctx_).ok());
  for (int i = 1; i <= 2; ++i) {
    LoopbackClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Receive(4), "ping");
    client.Close();
    const std::string conn = ProxyPrefix() + "proxy-conn#" + std::to_string(i) + ": ";
    EXPECT_TRUE(log_->WaitFor(conn + "Close (sent 4B received 4B)\n"));
    for (const char* line : {"Open\n", "About to get new channel\n", "Got new channel\n"}) {
      EXPECT_EQ(log_->Count(conn + line), 1) << line;
    }
  }
  EXPECT_EQ(opener->LastOpen(), std::make_pair(std::string("quorbit-connect"), std::string()));
  EXPECT_EQ(log_->Count(ProxyPrefix() + "Starting proxy 127.0.0.1:" + std::to_string(port_) + "=>:\n"), 1);
  EXPECT_EQ(log_->Count(ProxyPrefix() + "Listening\n"), 1);
  StopAndExpectClosed();
}

TEST_F(TcpProxyTest, WithoutAnSSHConnectionEachClientIsClosedAtOnce) {
  auto proxy = NewProxy([] { return nullptr; });
  ASSERT_TRUE(proxy->Start(ctx_).ok());
  LoopbackClient client(port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ReceiveToEnd(), "");
  EXPECT_TRUE(log_->WaitFor(ProxyPrefix() + "proxy-conn#1: No remote connection\n"));
  EXPECT_EQ(log_->Count(ProxyPrefix() + "proxy-conn#1: Open\n"), 1);
  StopAndExpectClosed();
}

TEST_F(TcpProxyTest, RefusedChannelIsReportedAtInfoLevel) {
  session_.set_debug(false);
  auto proxy = NewProxy([] { return std::make_shared<RefusingOpener>(); });
  ASSERT_TRUE(proxy->Start(ctx_).ok());
  LoopbackClient client(port_);
  EXPECT_EQ(client.ReceiveToEnd(), "");
  EXPECT_TRUE(log_->WaitFor(ProxyPrefix() + "proxy-conn#1: Stream error: ssh: rejected: connect failed (no target)\n"));
  EXPECT_EQ(log_->Count("Open"), 0);  // debug lines stay off
}

TEST_F(TcpProxyTest, TakenPortFailsStartWithThePrefixedError) {
  Logger other(log_, "other");
  auto first = TcpProxy::Create(other, nullptr, 0, Remote{"127.0.0.1", std::to_string(port_), "", "", false},
                                std::make_shared<BulkBuffers>(), nullptr);
  ASSERT_TRUE(first->Start(ctx_).ok());
  auto proxy = NewProxy(nullptr);
  const Result<> failed = proxy->Start(ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind(ProxyPrefix(), 0), 0u) << failed.error().text();
  EXPECT_NE(failed.error().text().find("already in use"), std::string::npos) << failed.error().text();
}

TEST_F(TcpProxyTest, ContextDoneRightAfterStartClosesTheListener) {
  auto proxy = NewProxy([] { return nullptr; });
  ASSERT_TRUE(proxy->Start(ctx_).ok());
  StopAndExpectClosed();
  EXPECT_EQ(log_->Count("proxy-conn#"), 0);
}

TEST_F(TcpProxyTest, TenThousandConnectionsLeaveNoDescriptorBehind) {
  auto opener = std::make_shared<EchoOpener>(io_.executor());
  const int before = OpenFdCount();
  auto proxy = NewProxy([opener] { return opener; });
  ASSERT_TRUE(proxy->Start(ctx_).ok());
  constexpr int kConnections = 10000;
  for (int i = 0; i < kConnections; ++i) {
    LoopbackClient client(port_);
    ASSERT_TRUE(client.connected()) << i;
    ASSERT_TRUE(client.Send("x"));
    ASSERT_EQ(client.Receive(1), "x") << i;
    client.Close(/*reset=*/true);  // no TIME_WAIT left on the shared machine
  }
  ASSERT_TRUE(opener->WaitForClosed(kConnections));
  EXPECT_TRUE(log_->WaitFor("proxy-conn#10000: Close (sent 1B received 1B)\n"));
  StopAndExpectClosed();
  EXPECT_EQ(OpenFdCount(), before);
}

// Holds this process at its descriptor limit: a lowered soft limit, filled with duplicates.
class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestFd() + 1 + headroom);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) held_.push_back(fd);
    error_ = errno;
  }
  ~FullDescriptorTable() { Release(); }
  int error() const { return error_; }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int HighestFd() {
    int highest = 2;
    for (int fd = 3; fd < 65536; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    return highest;
  }

  struct rlimit saved_ {};
  std::vector<int> held_;
  int error_ = 0;
};

TEST_F(TcpProxyTest, ListenerOutlivesAFullDescriptorTable) {
  auto opener = std::make_shared<EchoOpener>(io_.executor());
  auto proxy = NewProxy([opener] { return opener; });
  ASSERT_TRUE(proxy->Start(ctx_).ok());
  // The client's socket exists before the table is full; only the accept lacks a descriptor.
  const int waiting = qb::test::NewTcpSocket();
  ASSERT_GE(waiting, 0);
  const timeval limit{30, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The sanitizers need descriptors of their own when they first check a type: let them see
  // every type used while the table is full before it is.
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  (void)log_->Count("Accept error");
  FullDescriptorTable full(/*headroom=*/0);
  ASSERT_EQ(full.error(), EMFILE);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const bool logged = log_->WaitFor(ProxyPrefix() + "Accept error: Too many open files, accepting again shortly\n");
  full.Release();
  EXPECT_TRUE(logged) << log_->Text();

  ASSERT_EQ(::send(waiting, "held", 4, MSG_NOSIGNAL), 4);
  char echoed[4] = {};
  EXPECT_EQ(::recv(waiting, echoed, sizeof echoed, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(echoed, 4), "held");
  ::close(waiting);
  LoopbackClient later(port_);
  ASSERT_TRUE(later.Send("later"));
  EXPECT_EQ(later.Receive(5), "later");
  EXPECT_EQ(log_->Count("Accept error"), 1);  // one line for the whole burst
  StopAndExpectClosed();
}

}  // namespace
}  // namespace qb::tunnel
