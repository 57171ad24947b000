#include "tunnel/read_buffers.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace qb::tunnel {
namespace {

struct Trace {
  std::vector<size_t> waits;   // the room each wait for new data was made with
  std::vector<size_t> writes;  // what each write carried
  bool large_after = false;    // held once the source had gone quiet
  size_t free_after = 0;       // large buffers back in the shared set
};

// A direction reading as a pipe's does, from a source where each message arrives only once the
// reader waits: a read that waits takes the next message, one that does not takes what is left
// of the last, and each takes what its room allows.
Trace ReadAll(const std::vector<size_t>& messages) {
  BulkBuffers bulk;
  Trace trace;
  {
    ReadBuffer buffer(bulk);
    size_t available = 0;
    size_t next = 0;
    for (;;) {
      const bool flowing = buffer.flowing();
      const size_t room = buffer.Room().size();
      if (!flowing) {
        trace.waits.push_back(room);
        if (next == messages.size()) break;
        available = messages[next++];
      }
      const size_t got = std::min(room, available);
      available -= got;
      buffer.Took(got, room);
      if (buffer.read_more()) continue;
      if (buffer.Data().size() > 0) trace.writes.push_back(buffer.Data().size());
      buffer.Written();
    }
    trace.large_after = buffer.holds_large();
  }
  trace.free_after = bulk.free_count();
  return trace;
}

TEST(ReadBufferTest, WaitsOnlyWithTheSmallBufferAndWritesWhatCameInOneGo) {
  constexpr size_t kSmall = ReadBuffer::kSmallBytes;
  constexpr size_t kLarge = BulkBuffers::kBytes;
  const struct {
    const char* name;
    std::vector<size_t> messages;
    std::vector<size_t> writes;
    size_t large_taken;  // and given back: a large buffer for all of the run, or none
  } cases[] = {
      {"small messages", {100, 300}, {100, 300}, 0},
      {"a message of exactly the small buffer's size", {kSmall}, {kSmall}, 1},
      {"one byte more than the small buffer", {kSmall + 1}, {kSmall + 1}, 1},
      {"a message of exactly the large buffer's size", {kLarge}, {kLarge}, 1},
      {"a bulk transfer", {3 * kLarge + 8192}, {kLarge, kLarge, kLarge, 8192}, 1},
      {"bulk, then small messages", {2 * kLarge, 10, kSmall}, {kLarge, kLarge, 10, kSmall}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace trace = ReadAll(c.messages);
    EXPECT_EQ(trace.writes, c.writes);
    EXPECT_EQ(trace.waits, std::vector<size_t>(c.messages.size() + 1, kSmall));
    EXPECT_FALSE(trace.large_after);
    EXPECT_EQ(trace.free_after, c.large_taken);
  }
}

TEST(ReadBufferTest, TheSharedSetKeepsAFewFreeBuffersUntilDropped) {
  BulkBuffers bulk;
  std::vector<std::unique_ptr<uint8_t[]>> taken;
  for (size_t i = 0; i < BulkBuffers::kKeptFree + 3; ++i) taken.push_back(bulk.Take());
  for (auto& buffer : taken) bulk.Give(std::move(buffer));
  EXPECT_EQ(bulk.free_count(), BulkBuffers::kKeptFree);
  bulk.DropFree();
  EXPECT_EQ(bulk.free_count(), 0u);
}

}  // namespace
}  // namespace qb::tunnel
