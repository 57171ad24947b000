// What the platform may do in the middle of a transfer without ending it: re-exchange keys again
// and again, send global and channel requests, and cut its WebSocket messages into small frames. Both tunnels carry a
// stream of random bytes through echo servers meanwhile, and every byte must come back as it went.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "e2e_support.h"

namespace qb::e2e {
namespace {

using nlohmann::json;

constexpr size_t kStreamBytes = 4 * 1024 * 1024;

// Sends `data` through `port` and takes in the echo, each on its own thread, so that the stream
// keeps flowing while the test does other things.
class EchoedStream {
 public:
  EchoedStream(int port, std::string data) : client_(port, std::chrono::seconds(120)), data_(std::move(data)) {
    sender_ = std::thread([this] {
      constexpr size_t kChunk = 16384;
      for (size_t at = 0; at < data_.size(); at += kChunk) {
        if (!client_.Send(data_.substr(at, kChunk))) return;
      }
    });
    receiver_ = std::thread([this] { echoed_ = client_.Receive(data_.size()); });
  }
  ~EchoedStream() {
    // An assertion left early: wake both threads before the socket goes.
    if (client_.connected()) ::shutdown(client_.fd(), SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }
  bool connected() const { return client_.connected(); }
  // Waits (bounded by the socket's limits) for the whole echo, then ends the connection; true
  // when the echo is byte for byte what was sent.
  bool EchoIsIntact() {
    sender_.join();
    receiver_.join();
    client_.Close();
    return echoed_ == data_;
  }

 private:
  LoopbackClient client_;
  std::string data_;
  std::string echoed_;
  std::thread sender_;
  std::thread receiver_;
};

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string bytes(n, '\0');
  std::mt19937_64 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(MidStreamFaultsTest, ReexchangesAndRequestsFromThePlatformLeaveEveryByteIntact) {
  EchoServer browser_side;
  EchoServer cypress_proxy;
  // Both directions of every tunnel re-key after each 64 KiB, and every message comes in frames
  // of at most 4 KiB, as common WebSocket servers write them.
  test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port()),
                           "-rekey-bytes", "65536", "-ws-frame-bytes", "4096"});
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator), CypressChromeArgs(cdp, cypress_proxy.port(), "/tmp/cy/run-4242"));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
  ASSERT_EQ(emulator.Events("event=proxy-listening").size(), 1u) << bridge.Log();

  const std::string cdp_data = RandomBytes(kStreamBytes, 1);
  const std::string proxy_data = RandomBytes(kStreamBytes, 2);
  {
    EchoedStream through_cdp(cdp, cdp_data);
    EchoedStream through_proxy(ProxyPortOf(emulator), proxy_data);
    ASSERT_TRUE(through_cdp.connected());
    ASSERT_TRUE(through_proxy.connected());
    // Requests go out only once each tunnel has its channel.
    ASSERT_EQ(emulator.Events("event=channel-open", 2).size(), 2u) << bridge.Log();

    for (const std::string kind : {"cdptunnel", "proxytunnel"}) {
      SCOPED_TRACE(kind);
      for (const bool want_reply : {true, false}) {
        const json global = emulator.Post("tunnels/" + kind + "/global-request",
                                          {{"name", "keepalive@openssh.com"}, {"want_reply", want_reply}});
        EXPECT_EQ(global["sent"], true) << global;
        EXPECT_EQ(global["answered"], want_reply) << global;
        EXPECT_EQ(global["ok"], false) << global;
        const json channel = emulator.Post(
            "tunnels/" + kind + "/channel-request",
            {{"channel", 0}, {"name", "exit-status"}, {"want_reply", want_reply}, {"payload_base64", "AAAAAA=="}});
        ASSERT_EQ(channel.size(), 1u) << channel;
        for (const auto& [number, answer] : channel.items()) {
          EXPECT_EQ(answer["answered"], want_reply) << channel;
          EXPECT_EQ(answer["ok"], false) << channel;
        }
      }
    }

    EXPECT_TRUE(through_cdp.EchoIsIntact());
    EXPECT_TRUE(through_proxy.EchoIsIntact());
  }
  EXPECT_EQ(cypress_proxy.WaitForDigests(1), std::vector<std::string>{Sha256Hex(proxy_data)});
  EXPECT_EQ(browser_side.WaitForDigests(1), std::vector<std::string>{Sha256Hex(cdp_data)});
  for (const char* kind : {"cdptunnel", "proxytunnel"}) {
    const json tunnel = TunnelOf(emulator, kind);
    EXPECT_EQ(tunnel["state"], "connected") << tunnel;
    EXPECT_EQ(tunnel["settings"]["rekey_bytes"], 65536) << tunnel;
  }
  // The bridge asks nothing of its own.
  EXPECT_EQ(emulator.Events("event=global-request", 0).size(), 0u);
  EXPECT_EQ(emulator.Events("event=channel-request", 0).size(), 0u);

  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
}

}  // namespace
}  // namespace qb::e2e
