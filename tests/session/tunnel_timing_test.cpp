// The tunnels' timing, run on a clock that moves only when the test says so: when a keepalive is
// sent and when a silent peer counts as gone, the re-dial back-off, how long a local connection
// waits for its tunnel, and the bound on a handshake over a stream that fails or stalls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/clock.h"
#include "session/keepalive.h"
#include "session/redial_backoff.h"
#include "session/tunnel_dial.h"
#include "session/tunnel_life.h"
#include "session/tunnel_slot.h"
#include "support/memory_stream.h"

namespace qb::session {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs `task` on `io` and keeps its result once it completes.
template <class T>
std::shared_ptr<std::optional<T>> Spawn(asio::io_context& io, asio::awaitable<T> task) {
  auto result = std::make_shared<std::optional<T>>();
  auto keep = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(t));
  };
  asio::co_spawn(io, keep(std::move(task), result), [](std::exception_ptr failed) {
    if (failed) std::rethrow_exception(failed);
  });
  return result;
}

TEST(KeepaliveTest, SilentPeerIsGoneAfterThreeIntervalsAndHearingFromItStartsTheCountAgain) {
  const struct {
    std::string name;
    // Per interval: whether the peer said something during it (the answer to a probe counts).
    std::vector<bool> heard;
    std::vector<int> probes_after;  // intervals after which a probe went out
    int gone_after;                 // interval after which the peer counts as gone; 0: never
  } cases[] = {
      {"silent from the start", {false, false, false}, {1, 2}, 3},
      {"answers the first probe", {false, true, false, false, false}, {1, 3, 4}, 5},
      {"always busy", std::vector<bool>(10, true), {}, 0},
      {"busy, then silent", {true, true, false, false, false}, {3, 4}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;  // outlives the loop, which may still hold a wait
    asio::io_context io;
    uint64_t received = 0;
    std::vector<int> probes_after;
    int interval_now = 0;
    const KeepalivePeer peer{[&] { return received; },
                             [&] {
                               probes_after.push_back(interval_now);
                               return Ok();
                             }};
    auto gone = Spawn(io, AwaitSilence(clock, seconds(30), peer, "CDP"));
    io.poll();
    int gone_after = 0;
    for (size_t i = 0; i < c.heard.size() && !gone->has_value(); ++i) {
      if (c.heard[i]) ++received;
      interval_now = static_cast<int>(i) + 1;
      clock.Advance(seconds(30));
      io.poll();
      if (gone->has_value()) gone_after = interval_now;
    }
    EXPECT_EQ(probes_after, c.probes_after);
    EXPECT_EQ(gone_after, c.gone_after);
    if (c.gone_after != 0) {
      ASSERT_TRUE(gone->value().has_value());
      EXPECT_EQ(gone->value()->text(), "CDP tunnel: no answer from the platform for 1m30s");
    }
  }
}

TEST(KeepaliveTest, ProbeThatCannotBeSentEndsTheWatchWithoutAVerdict) {
  ManualClock clock;
  asio::io_context io;
  const KeepalivePeer peer{[] { return uint64_t{0}; },
                           [] { return Result<>(Error(ErrorKind::kClosed, "ssh: connection closed")); }};
  auto gone = Spawn(io, AwaitSilence(clock, seconds(1), peer, "proxy"));
  io.poll();
  clock.Advance(seconds(1));
  io.poll();
  ASSERT_TRUE(gone->has_value());
  EXPECT_FALSE(gone->value().has_value());
}

TEST(RedialBackoffTest, DoublesFromOneSecondToThirtyWithASpreadOfAFifth) {
  for (uint64_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE(seed);
    RedialBackoff backoff(seed);
    const int bases_ms[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int base : bases_ms) {
      const auto wait = std::chrono::duration_cast<milliseconds>(backoff.Next()).count();
      EXPECT_GE(wait, base * 8 / 10) << base;
      EXPECT_LE(wait, std::min(base * 12 / 10, 30000)) << base;
      EXPECT_EQ(wait % 100, 0) << wait;
    }
    backoff.Reset();
    EXPECT_LE(backoff.Next(), milliseconds(1200));
  }
  // The spread differs between bridges.
  RedialBackoff a(1), b(2);
  std::vector<Duration> from_a, from_b;
  for (int i = 0; i < 5; ++i) {
    from_a.push_back(a.Next());
    from_b.push_back(b.Next());
  }
  EXPECT_NE(from_a, from_b);
}

TEST(TunnelSlotTest, LocalConnectionWaitsForTheTunnelUpToItsLimit) {
  const struct {
    std::string name;
    bool gives_up;
    Duration advanced;
    bool answered;
  } cases[] = {
      {"still within the limit", false, seconds(9), false},
      {"limit reached", false, seconds(10), true},
      {"tunnel given up", true, seconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    asio::io_context io;
    TunnelSlot slot(io.get_executor());
    auto waited = Spawn(io, slot.WaitUp(clock, seconds(10)));
    io.poll();
    EXPECT_FALSE(waited->has_value());
    if (c.gives_up) slot.GiveUp();
    clock.Advance(c.advanced);
    io.poll();
    ASSERT_EQ(waited->has_value(), c.answered);
    if (c.answered) {
      EXPECT_EQ(waited->value(), nullptr);  // no tunnel came: the connection is closed
    }
    slot.GiveUp();  // ends a wait still pending
    io.poll();
    EXPECT_TRUE(waited->has_value());
  }
}

TEST(HandshakeLimitTest, StreamThatFailsDropsOrStallsEndsTheHandshakeWithinItsLimit) {
  using test::MemoryStream;
  const struct {
    std::string name;
    MemoryStream::Plan plan;
    bool needs_the_limit;
  } cases[] = {
      {"first read fails", {.nth_read = 1, .fault = MemoryStream::Fault::kFail}, false},
      {"peer gone at the first read", {.nth_read = 1, .fault = MemoryStream::Fault::kDrop}, false},
      {"first write fails", {.nth_write = 1, .fault = MemoryStream::Fault::kFail}, false},
      {"first read stalls", {.nth_read = 1, .fault = MemoryStream::Fault::kStall}, true},
      {"first write stalls", {.nth_write = 1, .fault = MemoryStream::Fault::kStall}, true},
      // The peer accepts the connection and never says a word.
      {"silent peer", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    asio::io_context io;
    auto stream = std::make_unique<MemoryStream>(io.get_executor(), c.plan);
    ssh::ClientSettings settings;
    settings.user = "u";
    settings.client_version = "SSH-quorbit-v0.1-client";
    settings.verify_host_key = [](std::span<const uint8_t>) { return Ok(); };
    auto done = Spawn(io, HandshakeWithin(std::move(stream), settings, clock, kHandshakeLimit));
    io.poll();
    if (c.needs_the_limit) {
      EXPECT_FALSE(done->has_value());
      clock.Advance(kHandshakeLimit - milliseconds(1));
      io.poll();
      EXPECT_FALSE(done->has_value());
      clock.Advance(milliseconds(1));
      io.run_for(seconds(10));  // the transport's own short flush of its DISCONNECT
    }
    ASSERT_TRUE(done->has_value());
    ASSERT_FALSE(done->value().ok());
    EXPECT_EQ(done->value().error().text().starts_with("ssh: no handshake within 1m0s: "), c.needs_the_limit)
        << done->value().error().text();
  }
}

// A log sink for the test to read.
class Captured final : public OutputSink {
 public:
  void Write(std::string_view data) override { text.append(data); }
  std::string text;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The re-dial loop against connect steps that fail, each case a script of failures.
TEST(TunnelLifeTest, FailedDialsAreDialledAgainWithBackoffUntilTheyCannotSucceed) {
  const Error busy("dial ws://p/connect/cypress/ID/cdptunnel: websocket: bad handshake: the server answered 503");
  const Error gone = Error("dial ws://p/...: the server answered 404 Not Found").WithKind(ErrorKind::kSessionGone);
  const Error refused(ErrorKind::kAuthenticationRefused, "ssh: unable to authenticate");
  const struct {
    std::string name;
    bool redial;
    std::vector<Error> failures;  // one per connect step, in order
    bool ends_session_first;      // the session ends during the first pause
    int connects;                 // connect steps taken
    int redials;
    bool gave_up;  // the session heard that the tunnel will not come up
    bool returns_ok;
  } cases[] = {
      {"busy, busy, then gone", true, {busy, busy, gone}, false, 3, 2, true, false},
      {"refused at once", true, {refused}, false, 1, 0, true, true},
      {"refused without re-dial", false, {refused}, false, 1, 0, true, true},
      {"busy without re-dial", false, {busy}, false, 1, 0, false, false},
      {"busy while the session ends", true, {busy, busy}, true, 1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    asio::io_context io;
    auto sink = std::make_shared<Captured>();
    Logger logger(sink, "client: cypresslogic");
    logger.set_info(true);
    const PlatformClient platform{Logger(sink, "client: "), {}, {}};
    const ssh::ClientSettings login;
    const SessionId id("ID");
    Readiness readiness(logger, id, false);
    const auto bulk_buffers = std::make_shared<tunnel::BulkBuffers>();
    const std::shared_ptr<tunnel::HeapReleaseAfterCloses> heap_release;
    const TunnelOptions options{.redial = c.redial, .keepalive_interval = seconds(30)};
    std::atomic<bool> ending = false;
    std::vector<ErrorKind> gave_up;
    const std::function<void(const TunnelDial&, const Error&)> hear = [&](const TunnelDial&, const Error& e) {
      gave_up.push_back(e.kind());
    };
    const TunnelSetup setup{logger,       platform, login, id,     readiness, bulk_buffers,
                            heap_release, options,  clock, ending, hear};
    size_t connects = 0;
    const TunnelRole role{
        .name = "CDP",
        .dial = {.kind = "cdptunnel", .dial_error = "", .after_dial = "", .handshaking = "", .logs_ip_param = true},
        .first_outcome = {},
        .serve = {},
        .connect = [&]() -> asio::awaitable<TunnelConnect> {
          co_return TunnelConnect{c.failures.at(connects++ % c.failures.size())};
        },
    };
    auto context = tunnel::SessionContext::Create(io.get_executor());
    TunnelSlot slot(io.get_executor());
    TunnelCounts counts;
    auto ended = Spawn(io, RunTunnel(setup, role, slot, counts, context));
    io.poll();
    for (int pause = 0; pause < 10 && !ended->has_value(); ++pause) {
      if (c.ends_session_first) context->Cancel();
      clock.Advance(seconds(40));  // longer than any back-off
      io.poll();
    }
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(connects, static_cast<size_t>(c.connects));
    EXPECT_EQ(counts.redials.load(), c.redials);
    EXPECT_EQ(counts.drops.load(), 0);
    EXPECT_EQ(!gave_up.empty(), c.gave_up);
    EXPECT_EQ(ended->value().ok(), c.returns_ok);
    EXPECT_TRUE(slot.given_up() || c.ends_session_first);
    const int pauses = c.ends_session_first ? 1 : c.redials;
    EXPECT_EQ(Count(sink->text, "; dialling again in "), static_cast<size_t>(pauses)) << sink->text;
    // The last word on a tunnel that never came up.
    if (!c.ends_session_first) {
      EXPECT_NE(sink->text.find("client: cypresslogic: CDP tunnel is down: " + c.failures.back().text() + "\n"),
                std::string::npos)
          << sink->text;
    }
  }
}

}  // namespace
}  // namespace qb::session
