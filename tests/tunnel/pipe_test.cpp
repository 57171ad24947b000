#include <sys/socket.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.h"
#include "log/writer.h"
#include "net/tcp_stream.h"
#include "tunnel/conn_stats.h"
#include "tunnel/handle_tcp_stream.h"
#include "tunnel/pipe.h"
#include "tunnel_test_support.h"

namespace qb::tunnel {
namespace {

using namespace test;
using asio::ip::tcp;

// Counts how often the pipe closes the stream.
class CloseCounting final : public net::ByteStream {
 public:
  explicit CloseCounting(std::shared_ptr<net::ByteStream> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<net::IoResult> ReadSome(asio::mutable_buffer b) override { return inner_->ReadSome(b); }
  asio::awaitable<net::IoResult> Write(asio::const_buffer b) override { return inner_->Write(b); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override {
    ++closes;
    inner_->Close();
  }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<net::ByteStream> inner_;
};

// Loopback connections whose server side is a TcpStream on the I/O thread and whose client side
// is a blocking socket of the test.
class Connections {
 public:
  explicit Connections(IoThread& io)
      : io_(io), acceptor_(io.context_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~Connections() {
    io_.Run([](net::IoContextAcceptor& a) -> asio::awaitable<void> {
      a.close();
      co_return;
    }(acceptor_));
  }

  // Returns the server side; the client side goes to `client`.
  std::shared_ptr<net::TcpStream> Open(std::unique_ptr<LoopbackClient>& client) {
    client = std::make_unique<LoopbackClient>(acceptor_.local_endpoint().port());
    return io_.Run([](net::IoContextAcceptor& a) -> asio::awaitable<std::shared_ptr<net::TcpStream>> {
      auto [ec, socket] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) throw std::runtime_error(ec.message());
      co_return std::make_shared<net::TcpStream>(std::move(socket));
    }(acceptor_));
  }

 private:
  IoThread& io_;
  net::IoContextAcceptor acceptor_;
};

class PipeTest : public ::testing::Test {
 protected:
  std::future<PipeCounts> StartPipe(std::shared_ptr<net::ByteStream> src, std::shared_ptr<net::ByteStream> dst,
                                    std::chrono::steady_clock::duration half_closed_idle = kHalfClosedIdleLimit) {
    return io_.Start(Pipe(std::move(src), std::move(dst), bulk_, Output(), half_closed_idle));
  }
  static PipeCounts Finish(std::future<PipeCounts>& pipe) {
    if (pipe.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the pipe did not end");
    return pipe.get();
  }

  // The pipe's texts, collected.
  OutputHook Output() {
    return [this](std::string_view text) { output_.Write(text); };
  }

  IoThread io_;
  std::shared_ptr<BulkBuffers> bulk_ = std::make_shared<BulkBuffers>();
  Connections connections_{io_};
  StringSink output_;
};

TEST_F(PipeTest, CopiesBothWaysAndCounts) {
  std::unique_ptr<LoopbackClient> a;
  std::unique_ptr<LoopbackClient> b;
  auto src = connections_.Open(a);
  auto dst = connections_.Open(b);
  auto pipe = StartPipe(src, dst);

  const std::string upstream(1 << 20, 'u');
  const std::string downstream(300000, 'd');
  auto sender = std::async(std::launch::async, [&] { return a->Send(upstream); });
  EXPECT_EQ(b->Receive(upstream.size()), upstream);
  EXPECT_TRUE(sender.get());
  sender = std::async(std::launch::async, [&] { return b->Send(downstream); });
  EXPECT_EQ(a->Receive(downstream.size()), downstream);
  EXPECT_TRUE(sender.get());

  a->Close();
  EXPECT_EQ(b->ReceiveToEnd(), "");  // the end of one side reaches the other
  b->Close();
  const PipeCounts counts = Finish(pipe);
  EXPECT_EQ(counts.sent, static_cast<int64_t>(upstream.size()));
  EXPECT_EQ(counts.received, static_cast<int64_t>(downstream.size()));
  EXPECT_EQ(output_.Text(), "In pipein close\n");
}

// Bursts around the sizes where a direction moves between its small and large buffers: each
// must arrive whole and in order.
TEST_F(PipeTest, BurstsOfEverySizeArriveIntact) {
  std::unique_ptr<LoopbackClient> a;
  std::unique_ptr<LoopbackClient> b;
  auto src = connections_.Open(a);
  auto dst = connections_.Open(b);
  auto pipe = StartPipe(src, dst);

  int64_t total = 0;
  char fill = 'a';
  for (const size_t size : {1, 1023, 1024, 1025, 5000, 100000, 3, 32768, 8191, 8192, 40000, 1, 1024, 7}) {
    const std::string burst(size, fill);
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    auto sender = std::async(std::launch::async, [&] { return a->Send(burst); });
    EXPECT_EQ(b->Receive(size), burst) << size;
    EXPECT_TRUE(sender.get()) << size;
    total += static_cast<int64_t>(size);
  }
  a->Close();
  EXPECT_EQ(b->ReceiveToEnd(), "");
  b->Close();
  EXPECT_EQ(Finish(pipe).sent, total);
}

TEST_F(PipeTest, HalfCloseLetsTheAnswerThrough) {
  std::unique_ptr<LoopbackClient> a;
  std::unique_ptr<LoopbackClient> b;
  auto src = connections_.Open(a);
  auto dst = connections_.Open(b);
  auto pipe = StartPipe(src, dst);

  ASSERT_TRUE(a->Send("request"));
  ::shutdown(a->fd(), SHUT_WR);  // the client is done sending and waits for the answer
  EXPECT_EQ(b->ReceiveToEnd(), "request");
  ASSERT_TRUE(b->Send("answer"));
  ::shutdown(b->fd(), SHUT_WR);
  EXPECT_EQ(a->ReceiveToEnd(), "answer");
  const PipeCounts counts = Finish(pipe);
  EXPECT_EQ(counts.sent, 7);
  EXPECT_EQ(counts.received, 6);
}

TEST_F(PipeTest, ClosesEachStreamOnceWhenBothSidesEndTogether) {
  std::unique_ptr<LoopbackClient> a;
  std::unique_ptr<LoopbackClient> b;
  auto src = std::make_shared<CloseCounting>(connections_.Open(a));
  auto dst = std::make_shared<CloseCounting>(connections_.Open(b));
  a->Close();
  b->Close();
  auto pipe = StartPipe(src, dst);
  const PipeCounts counts = Finish(pipe);
  EXPECT_EQ(counts.sent, 0);
  EXPECT_EQ(counts.received, 0);
  EXPECT_EQ(src->closes, 1);
  EXPECT_EQ(dst->closes, 1);
}

// A far end that takes the request's end and then neither answers nor closes must not hold the
// connection for ever.
TEST_F(PipeTest, HalfClosedPipeWithASilentFarEndIsClosedAfterTheIdleLimit) {
  std::unique_ptr<LoopbackClient> a;
  std::unique_ptr<LoopbackClient> b;
  auto src = std::make_shared<CloseCounting>(connections_.Open(a));
  auto dst = std::make_shared<CloseCounting>(connections_.Open(b));
  auto pipe = StartPipe(src, dst, 200ms);
  ASSERT_TRUE(a->Send("request"));
  ::shutdown(a->fd(), SHUT_WR);
  EXPECT_EQ(b->ReceiveToEnd(), "request");  // b stays open and silent from here on
  const PipeCounts counts = Finish(pipe);
  EXPECT_EQ(counts.sent, 7);
  EXPECT_EQ(counts.received, 0);
  EXPECT_EQ(a->ReceiveToEnd(), "");
  EXPECT_EQ(src->closes, 1);
  EXPECT_EQ(dst->closes, 1);
}

// Every byte of a slow answer restarts the idle limit, so an answer that takes longer than the
// limit in all gets through whole.
TEST_F(PipeTest, SlowAnswerToAHalfClosedRequestIsNotCut) {
  std::unique_ptr<LoopbackClient> a;
  std::unique_ptr<LoopbackClient> b;
  auto src = connections_.Open(a);
  auto dst = connections_.Open(b);
  auto pipe = StartPipe(src, dst, 1500ms);
  ASSERT_TRUE(a->Send("request"));
  ::shutdown(a->fd(), SHUT_WR);
  EXPECT_EQ(b->ReceiveToEnd(), "request");
  const std::string answer = "slow answer";
  for (char c : answer) {
    std::this_thread::sleep_for(250ms);  // the far end's pace, well inside the limit
    ASSERT_TRUE(b->Send(std::string(1, c)));
  }
  ::shutdown(b->fd(), SHUT_WR);
  EXPECT_EQ(a->ReceiveToEnd(), answer);
  const PipeCounts counts = Finish(pipe);
  EXPECT_EQ(counts.received, static_cast<int64_t>(answer.size()));
}

class HandleTcpStreamTest : public PipeTest {
 protected:
  HandleTcpStreamTest() { logger_.set_debug(true); }

  // The logger is forked for each call, as the reverse tunnel does for each channel.
  asio::awaitable<void> Handle(std::shared_ptr<net::ByteStream> src, std::string host, int port) {
    return HandleTcpStream(logger_.Fork("shared-conn#%d", 1), stats_, bulk_, std::move(src), std::move(host),
                           std::to_string(port), Output());
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  Logger logger_{log_, "client: cypresslogic"};
  std::shared_ptr<ConnStats> stats_ = std::make_shared<ConnStats>();
};

TEST_F(HandleTcpStreamTest, EmptyHostDialsLoopbackAndLogsTheCounts) {
  EchoServer echo;
  std::unique_ptr<LoopbackClient> a;
  auto src = connections_.Open(a);
  stats_->New();
  auto handled = io_.Start(Handle(src, "", echo.port()));
  ASSERT_TRUE(a->Send("hello"));
  EXPECT_EQ(a->Receive(5), "hello");
  a->Close();
  ASSERT_EQ(handled.wait_for(30s), std::future_status::ready);

  const std::string prefix = "client: cypresslogic: shared-conn#1: ";
  const std::string log = log_->Text();
  EXPECT_NE(log.find(prefix + "Calling HandleTCPStream for port :" + std::to_string(echo.port()) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find(prefix + "[1/1]: Open\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + "[0/1]: Close (sent 5B received 5B)\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + "Data sent from src to dst: 5 bytes\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + "Data received from dst to src: 5 bytes\n"), std::string::npos);
  EXPECT_EQ(stats_->String(), "[0/1]");
  EXPECT_EQ(output_.Text(), "In pipein close\n");
}

TEST_F(HandleTcpStreamTest, NoDataLogsOnlyTheCloseLine) {
  EchoServer echo;
  std::unique_ptr<LoopbackClient> a;
  auto src = connections_.Open(a);
  a->Close();
  io_.Run(Handle(src, "127.0.0.1", echo.port()));
  EXPECT_EQ(log_->Count("Close (sent 0B received 0B)"), 1);
  EXPECT_EQ(log_->Count("Data "), 0);
}

TEST_F(HandleTcpStreamTest, RefusedDialClosesTheChannelAndLeavesTheCountersAlone) {
  std::unique_ptr<LoopbackClient> a;
  auto src = connections_.Open(a);
  stats_->New();
  stats_->Open();
  io_.Run(Handle(src, "", qb::test::FreePort()));
  EXPECT_EQ(log_->Count("Remote failed ("), 1);
  EXPECT_EQ(log_->Count("Open"), 0);
  EXPECT_EQ(a->ReceiveToEnd(), "");
  EXPECT_EQ(stats_->String(), "[1/1]");
}

}  // namespace
}  // namespace qb::tunnel
