// The console never holds up its writers: against real pipes, one read late and one never read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "log/console.h"
#include "support/descriptors.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(test::NewPipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything until the write end is closed.
  std::string ReadToEnd() {
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  int read_end = -1;
  int write_end = -1;
};

TEST(ConsoleTest, KeepsEachStreamExactAndInOrder) {
  Pipe out;
  Pipe err;
  {
    Console console(Console::Options{.out_fd = out.write_end, .err_fd = err.write_end});
    console.Write(Console::Stream::kOut, "Sending Heartbeat\n");
    console.Write(Console::Stream::kErr, "the CDP tunnel could not come up\n");
    console.Write(Console::Stream::kOut, "Heartbeat sent succesfully ... 200 OK ");  // no line end
    console.Write(Console::Stream::kOut, "\rTerminated cypress bridge.\n");
    console.Stop(10s);
    EXPECT_EQ(console.dropped(), 0u);
    console.Write(Console::Stream::kOut, "after the end\n");
    EXPECT_EQ(console.dropped(), 1u);
  }
  ::close(std::exchange(out.write_end, -1));
  ::close(std::exchange(err.write_end, -1));
  EXPECT_EQ(out.ReadToEnd(), "Sending Heartbeat\nHeartbeat sent succesfully ... 200 OK \rTerminated cypress bridge.\n");
  EXPECT_EQ(err.ReadToEnd(), "the CDP tunnel could not come up\n");
}

TEST(ConsoleTest, DropsAndCountsWhileTheReaderLagsThenSaysSoOnce) {
  Pipe out;
  Console console(Console::Options{.out_fd = out.write_end, .err_fd = out.write_end, .capacity_bytes = 4096});
  // Far more than the pipe and the queue hold, and nobody reads: every write still returns.
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) console.Write(Console::Stream::kOut, "line " + std::to_string(i) + "\n");
  const uint64_t dropped = console.dropped();
  EXPECT_GT(dropped, 0u);

  // The reader catches up: whole lines in their order, and notes of what it missed that add up
  // to every dropped line, the last note coming last.
  const std::string note_start = "… ";
  const std::string note_end = " console lines dropped\n";
  std::string text;
  uint64_t kept = 0;
  uint64_t reported = 0;
  int expected_next = 0;
  size_t parsed = 0;
  char buffer[65536];
  while (reported < dropped) {
    const ssize_t n = ::read(out.read_end, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<size_t>(n));
    for (size_t end = text.find('\n', parsed); end != std::string::npos; end = text.find('\n', parsed)) {
      const std::string line = text.substr(parsed, end + 1 - parsed);
      parsed = end + 1;
      if (line.starts_with(note_start)) {
        ASSERT_TRUE(line.ends_with(note_end)) << line;
        reported += std::stoull(line.substr(note_start.size()));
        continue;
      }
      ASSERT_TRUE(line.starts_with("line ")) << line;
      const int number = std::stoi(line.substr(5));
      EXPECT_GE(number, expected_next);
      expected_next = number + 1;
      ++kept;
    }
  }
  EXPECT_EQ(parsed, text.size());
  EXPECT_EQ(reported, dropped);
  EXPECT_TRUE(text.ends_with(note_end));
  EXPECT_EQ(kept + dropped, uint64_t{kLines});

  console.Write(Console::Stream::kOut, "\rTerminated cypress bridge.\n");
  console.Stop(10s);
  ::close(std::exchange(out.write_end, -1));
  EXPECT_EQ(out.ReadToEnd(), "\rTerminated cypress bridge.\n");
}

TEST(ConsoleTest, StopReturnsWhenNobodyEverReads) {
  Pipe out;
  Console console(Console::Options{.out_fd = out.write_end, .err_fd = out.write_end});
  const std::string block(60000, 'x');
  for (int i = 0; i < 4; ++i) console.Write(Console::Stream::kOut, block);
  // The pipe is full and stays so: Stop gives up after its limit instead of waiting for ever.
  console.Stop(200ms);
  console.Write(Console::Stream::kOut, "late\n");
  SUCCEED();
}

}  // namespace
}  // namespace qb
