#include "net/log_if_thrown.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/writer.h"

namespace qb::net {
namespace {

namespace asio = boost::asio;

class Capture final : public OutputSink {
 public:
  void Write(std::string_view data) override { text += data; }
  std::string text;
};

// Each kind of coroutine the bridge starts: with and without a result, throwing after a
// suspension or at once, a standard exception or something else.
asio::awaitable<void> ThrowsAfterSuspending() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("channel table broken");
}
asio::awaitable<int> ThrowsWithAResultType() {
  throw std::logic_error("line one\nline two");
  co_return 1;
}
asio::awaitable<void> ThrowsSomethingElse() {
  throw 42;
  co_return;
}
asio::awaitable<void> EndsNormally() { co_return; }
asio::awaitable<int> EndsWithAResult() { co_return 7; }

TEST(LogIfThrownTest, AnExceptionThatEndsACoroutineIsLoggedWithItsNameAndEndsWhatItOwned) {
  const struct {
    const char* name;
    asio::awaitable<void> (*flow)();
    asio::awaitable<int> (*valued)();
    const char* line;  // empty: nothing is logged and nothing ended
  } cases[] = {
      {"after a suspension", ThrowsAfterSuspending, nullptr,
       "<ERROR> proxy channel ended by an unexpected exception: channel table broken"},
      {"with a result type", nullptr, ThrowsWithAResultType,
       "<ERROR> proxy channel ended by an unexpected exception: line one\\nline two"},
      {"not a standard exception", ThrowsSomethingElse, nullptr,
       "<ERROR> proxy channel ended by an unexpected exception: not a std::exception"},
      {"a normal end", EndsNormally, nullptr, ""},
      {"a normal end with a result", nullptr, EndsWithAResult, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<Capture>();
    ProcessLog::Get().SetOutput(capture);
    asio::io_context io;
    int ended = 0;
    const LogIfThrown completion("proxy channel", [&ended] { ++ended; });
    if (c.flow != nullptr) asio::co_spawn(io, c.flow(), completion);
    if (c.valued != nullptr) asio::co_spawn(io, c.valued(), completion);
    io.run();
    const std::string expected = c.line;
    if (expected.empty()) {
      EXPECT_EQ(capture->text, "");
      EXPECT_EQ(ended, 0);
    } else {
      EXPECT_NE(capture->text.find(expected + "\n"), std::string::npos) << capture->text;
      EXPECT_EQ(ended, 1);
    }
  }
}

TEST(LogIfThrownTest, WithoutAnythingToEndOnlyTheLineIsWritten) {
  auto capture = std::make_shared<Capture>();
  ProcessLog::Get().SetOutput(capture);
  asio::io_context io;
  asio::co_spawn(io, ThrowsAfterSuspending(), LogIfThrown("idle timer"));
  io.run();
  EXPECT_NE(capture->text.find("<ERROR> idle timer ended by an unexpected exception: channel table broken\n"),
            std::string::npos)
      << capture->text;
}

}  // namespace
}  // namespace qb::net
