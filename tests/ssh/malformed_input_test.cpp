// The SSH client against a scripted server that breaks the protocol on purpose
// (tests/ssh/peers/scripted_server.py): every breach ends the connection with an error that
// names it, is a protocol error, and the client closes its end.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "peer.h"

namespace qb::ssh::test {
namespace {

struct Case {
  std::string scenario;
  std::string mode;   // the scripted server's cipher: ctr, etm or gcm
  std::string error;  // a part of the expected error; empty for the well-behaved control case
  bool during_handshake;
};

const Case kCases[] = {
    // The control case: the scripted server itself speaks the protocol correctly.
    {"well-behaved", "ctr", "", false},
    {"well-behaved", "etm", "", false},
    {"well-behaved", "gcm", "", false},
    {"preamble-lines", "gcm", "", false},
    {"endless-preamble", "gcm", "no version line", true},
    {"bad-mac", "ctr", "message authentication failed", false},
    {"bad-mac", "etm", "message authentication failed", false},
    {"bad-mac", "gcm", "message authentication failed", false},
    {"long-packet", "ctr", "bad packet length", false},
    {"long-packet", "gcm", "bad packet length", false},
    {"bad-padding", "ctr", "bad padding", false},
    {"bad-padding", "etm", "bad padding", false},
    {"bad-padding", "gcm", "bad padding", false},
    {"window-overrun", "gcm", "overran the channel window", false},
    {"oversized-data", "gcm", "exceeds the maximum packet size", false},
    {"unknown-channel", "gcm", "data for unknown channel 77", false},
    {"strict-ignore-before-kexinit", "gcm", "strict key exchange", true},
    {"strict-ignore-during-kex", "gcm", "during strict key exchange", true},
    {"strict-service-during-kex", "gcm", "during strict key exchange", true},
};

TEST(SshMalformedInput, EachBreachEndsTheConnectionWithAnError) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scenario + " " + c.mode);
    PeerProcess peer({"/usr/bin/python3", QB_SSH_SCRIPTED_SERVER, c.scenario, c.mode});
    // The I/O thread outlives the test's coroutine until the server has read the client's last
    // words: the DISCONNECT is written after the error is reported.
    qb::test::IoThread io;
    io.Run([&]() -> asio::awaitable<void> {
      auto connection = co_await Connect(peer.port());
      if (c.during_handshake) {
        CO_ASSERT(!connection.ok());
        EXPECT_NE(connection.error().text().find(c.error), std::string::npos) << connection.error().text();
        EXPECT_EQ(connection.error().kind(), ErrorKind::kProtocol);
        co_return;
      }
      CO_ASSERT(connection.ok());
      Connection& conn = **connection;
      if (c.error.empty()) {  // no breach
        auto channel = co_await conn.OpenChannel("session");
        CO_ASSERT(channel.ok());
        char buffer[64];
        auto [ec, n] = co_await (*channel)->ReadSome(asio::buffer(buffer));
        EXPECT_EQ(std::string(buffer, n), "all good");
        EXPECT_TRUE(conn.Close().ok());
        co_return;
      }
      if (c.scenario == "window-overrun" || c.scenario == "oversized-data") {
        // Never read: the server's data has to fit the window by itself. The open may already
        // fail when the breach arrives right behind the confirmation.
        auto channel = co_await conn.OpenChannel("session");
        Result<> cause = co_await conn.Wait();
        CO_ASSERT(!cause.ok());
        EXPECT_NE(cause.error().text().find(c.error), std::string::npos) << cause.error().text();
        EXPECT_EQ(cause.error().kind(), ErrorKind::kProtocol);
        co_return;
      }
      Result<> cause = co_await conn.Wait();
      CO_ASSERT(!cause.ok());
      EXPECT_NE(cause.error().text().find(c.error), std::string::npos) << cause.error().text();
      EXPECT_EQ(cause.error().kind(), ErrorKind::kProtocol);
    }());
    // The client told why and closed the connection.
    const std::string out = peer.Output("DONE");
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    if (!c.error.empty() && !c.during_handshake) {
      EXPECT_NE(out.find("GOT-DISCONNECT"), std::string::npos) << out;
    }
  }
}

// The receive window opens again only as the application reads: a reader that waits holds the
// server back instead of letting data pile up.
TEST(SshFlowControl, WindowReturnsOnlyAsTheApplicationReads) {
  PeerProcess peer({"/usr/bin/python3", QB_SSH_SCRIPTED_SERVER, "slow-reader", "gcm"});
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(peer.port());
    CO_ASSERT(connection.ok());
    auto channel = co_await (*connection)->OpenChannel("session");
    CO_ASSERT(channel.ok());
    auto [ec, n] = co_await (*channel)->Write(asio::buffer(std::string_view("go")));
    EXPECT_FALSE(ec);
    const std::string got = co_await ReadAll(**channel);
    CO_ASSERT(got.size() > 2097152);
    EXPECT_EQ(got.substr(0, 2097152), std::string(2097152, 'z'));
    EXPECT_EQ(got.substr(2097152), "report:early=False adjusted-at-least-1MiB=True");
    (void)(*connection)->Close();
  });
}

// On a far path a reader that keeps up gets a larger window than the 2 MiB it starts with, and
// never more than one channel may hold; what arrives is still every byte, in order.
TEST(SshFlowControl, WindowGrowsForAReaderThatOutpacesTheRoundTrip) {
  PeerProcess peer({"/usr/bin/python3", QB_SSH_SCRIPTED_SERVER, "window-growth", "gcm"});
  RunCoroutine(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connect(peer.port());
        CO_ASSERT(connection.ok());
        auto channel = co_await (*connection)->OpenChannel("session");
        CO_ASSERT(channel.ok());
        const std::string got = co_await ReadAll(**channel);
        const size_t report = got.find("report:largest-window=");
        CO_ASSERT(report != std::string::npos && report > 0);
        EXPECT_EQ(got.find_first_not_of('z'), report);
        const uint64_t largest = std::stoull(got.substr(report + std::string_view("report:largest-window=").size()));
        EXPECT_GT(largest, kChannelWindow);
        EXPECT_LE(largest, kMaxChannelWindow);
        (void)(*connection)->Close();
      },
      std::chrono::seconds(300));
}

// A server that never answers the client's CLOSE keeps each channel's record waiting, but those
// channels no longer count as open: the client goes on opening new ones.
TEST(SshChannelLimits, ChannelsTheServerNeverClosesDoNotUseUpTheConnection) {
  PeerProcess peer({"/usr/bin/python3", QB_SSH_SCRIPTED_SERVER, "never-closes", "gcm"});
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(peer.port());
    CO_ASSERT(connection.ok());
    constexpr int kMoreThanTheOpenLimit = 5000;
    for (int i = 0; i < kMoreThanTheOpenLimit; ++i) {
      auto channel = co_await (*connection)->OpenChannel("session");
      if (!channel.ok()) {
        ADD_FAILURE() << "channel " << i << ": " << channel.error().text();
        break;
      }
      (*channel)->Close();
    }
    EXPECT_TRUE((*connection)->Close().ok());
  });
}

// Takes every channel the server opens, each as it comes, as the reverse tunnel does.
asio::awaitable<void> AcceptEach(std::shared_ptr<Connection> connection, size_t& accepted) {
  while (auto incoming = co_await connection->NextIncomingChannel()) {
    auto channel = co_await incoming->Accept();
    if (channel.ok()) ++accepted;
  }
}

// Channel opens that arrive together, more of them than wait for the application at most, are
// all handed to an application that takes each as it comes.
TEST(SshChannelLimits, BurstOfServerOpensIsAcceptedWhole) {
  PeerProcess peer({"/usr/bin/python3", QB_SSH_SCRIPTED_SERVER, "open-burst", "gcm"});
  size_t accepted = 0;
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(peer.port());
    CO_ASSERT(connection.ok());
    auto report_channel = co_await (*connection)->OpenChannel("session");
    CO_ASSERT(report_channel.ok());
    asio::co_spawn(co_await asio::this_coro::executor, AcceptEach(*connection, accepted), asio::detached);
    EXPECT_EQ(co_await ReadAll(**report_channel), "confirmed=600 failed=0");
    (void)(*connection)->Close();
  });
  EXPECT_EQ(accepted, 600u);
}

}  // namespace
}  // namespace qb::ssh::test
