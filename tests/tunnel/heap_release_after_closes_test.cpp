#include "tunnel/heap_release_after_closes.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace qb::tunnel {
namespace {

// For bursts of closes, each run until nothing is left to do: how many closes each release
// came after.
std::vector<int> ClosesBeforeEachRelease(const std::vector<int>& bursts) {
  boost::asio::io_context io;
  std::vector<int> releases;
  int closed = 0;
  auto release = std::make_shared<HeapReleaseAfterCloses>(
      io.get_executor(),
      [&] {
        releases.push_back(closed);
        closed = 0;
      },
      std::chrono::milliseconds(1));
  for (int burst : bursts) {
    for (int i = 0; i < burst; ++i, ++closed) release->Closed();
    io.run();
    io.restart();
  }
  return releases;
}

TEST(HeapReleaseAfterClosesTest, OneReleaseAfterTheLastCloseOfEachBurst) {
  const int few = HeapReleaseAfterCloses::kMinClosed;
  const struct {
    const char* name;
    std::vector<int> bursts;
    std::vector<int> releases;
  } cases[] = {
      {"too few to be worth it", {few - 1}, {}},
      {"just enough", {few}, {few}},
      {"a large burst, released once after all of it", {3000}, {3000}},
      {"a second burst gets its own release", {3000, few}, {3000, few}},
      {"a short tail waits for more closes", {few, few - 1, 1}, {few, few}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClosesBeforeEachRelease(c.bursts), c.releases) << c.name;
}

TEST(HeapReleaseAfterClosesTest, APendingReleaseDiesWithItsOwner) {
  boost::asio::io_context io;
  int releases = 0;
  auto release = std::make_shared<HeapReleaseAfterCloses>(
      io.get_executor(), [&] { ++releases; }, std::chrono::milliseconds(1));
  for (int i = 0; i < HeapReleaseAfterCloses::kMinClosed; ++i) release->Closed();
  release.reset();
  io.run();
  EXPECT_EQ(releases, 0);
}

}  // namespace
}  // namespace qb::tunnel
