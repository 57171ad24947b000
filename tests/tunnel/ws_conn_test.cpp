#include <gtest/gtest.h>

#include <algorithm>

#include "log/process_log.h"
#include "tunnel/websocket_dial.h"
#include "tunnel/ws_conn.h"
#include "tunnel_test_support.h"

namespace qb::tunnel {
namespace {

using namespace test;

class WsConnTest : public ::testing::Test {
 protected:
  WsConnTest() { ProcessLog::Get().SetOutput(process_log_); }

  std::shared_ptr<wsConn> Dial(const Peer& peer, WebSocketDialOptions options = {}) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/connect/cypress/ID/cdptunnel";
    auto dialled = io_.Run(DialWebSocket(url, std::move(options)));
    if (!dialled) throw std::runtime_error(dialled.error().text());
    return std::shared_ptr<wsConn>(NewWebSocketConn(std::move(dialled).value()));
  }

  // Reads once with a buffer of `size` bytes; "ERROR" when the read failed.
  std::string Read(const std::shared_ptr<wsConn>& conn, size_t size) {
    return io_.Run([](std::shared_ptr<wsConn> c, size_t n) -> asio::awaitable<std::string> {
      std::string buffer(n, '\0');
      const net::IoResult got = co_await c->ReadSome(asio::buffer(buffer));
      if (got.ec) co_return got.bytes == 0 ? "ERROR" : "ERROR WITH BYTES";
      buffer.resize(got.bytes);
      co_return buffer;
    }(conn, size));
  }

  net::IoResult Write(const std::shared_ptr<wsConn>& conn, const std::string& data) {
    return io_.Run([](std::shared_ptr<wsConn> c, const std::string& d) -> asio::awaitable<net::IoResult> {
      co_return co_await c->Write(asio::buffer(d));
    }(conn, data));
  }

  void Close(const std::shared_ptr<wsConn>& conn) {
    io_.Run([](std::shared_ptr<wsConn> c) -> asio::awaitable<void> {
      c->Close();
      co_return;
    }(conn));
  }

  IoThread io_;
  std::shared_ptr<LogCapture> process_log_ = std::make_shared<LogCapture>();
};

TEST_F(WsConnTest, MessagesReadAsOneStreamOneMessageAtATime) {
  Peer peer({"ws", "--script",
             R"([["binary","0123456789"],["binary","abcdefgh"],["text","hello"],)"
             R"(["binary-fragments",["ab","cd","ef"]],["text-fragments",["gh","ij"]],)"
             R"(["binary",""],["binary","XYZ"],["binary","last"]])"});
  // The payloads as they follow each other; an empty message adds nothing.
  const std::vector<std::string> messages = {"0123456789", "abcdefgh", "hello", "abcdef", "ghij", "XYZ", "last"};
  std::string stream;
  std::vector<size_t> message_ends;
  for (const auto& m : messages) message_ends.push_back((stream += m).size());
  auto conn = Dial(peer);

  EXPECT_EQ(Read(conn, 0), "");  // an empty buffer takes nothing
  std::string got;
  const size_t buffers[] = {4, 5, 100, 3};
  for (size_t i = 0; got.size() < stream.size(); ++i) {
    const size_t buffer = buffers[i % std::size(buffers)];
    const std::string piece = Read(conn, buffer);
    ASSERT_FALSE(piece.empty() || piece.starts_with("ERROR")) << "after " << got;
    EXPECT_LE(piece.size(), buffer);
    // A read never joins the end of one message to the start of the next.
    const size_t end_of_message = *std::upper_bound(message_ends.begin(), message_ends.end(), got.size());
    EXPECT_LE(got.size() + piece.size(), end_of_message) << "after " << got << ": " << piece;
    got += piece;
  }
  EXPECT_EQ(got, stream);
  // One warning per text message, however many reads it took.
  EXPECT_EQ(process_log_->Count("<WARNING> non-binary msg\n"), 2);
  Close(conn);
}

TEST_F(WsConnTest, EachWriteIsOneBinaryMessageAndTheHandshakeCarriesTheHeaders) {
  Peer peer({"ws"});
  WebSocketDialOptions options;
  options.headers = {{"Quorbit.user", {"alice"}}, {"Content-Type", {"application/json"}}, {"X-Multi", {"a", "b"}}};
  auto conn = Dial(peer, options);
  const std::string large(100000, 'L');
  for (const std::string& data : {std::string("hello"), std::string(), large}) {
    const net::IoResult written = Write(conn, data);
    EXPECT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(written.bytes, data.size());
  }
  ASSERT_TRUE(peer.WaitFor("RECV binary 100000\n"));
  const std::string out = peer.Output();
  EXPECT_NE(out.find("RECV binary 5\nRECV binary 0\nRECV binary 100000\n"), std::string::npos) << out;
  for (const std::string& line : std::vector<std::string>{"PATH /connect/cypress/ID/cdptunnel\n", "HEADER Sec-WebSocket-Protocol: quorbit-v0.1\n",
        "HEADER Host: 127.0.0.1:" + std::to_string(peer.port()) + "\n", "HEADER Quorbit.user: alice\n",
        "HEADER Content-Type: application/json\n", "HEADER X-Multi: a\nHEADER X-Multi: b\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  Close(conn);
}

TEST_F(WsConnTest, CloseEndsTheConnectionWithoutACloseMessage) {
  Peer peer({"ws"});
  auto conn = Dial(peer);
  Close(conn);
  EXPECT_TRUE(peer.WaitFor("CLOSED 1006\n")) << peer.Output();  // 1006: no close message came
  EXPECT_EQ(Read(conn, 10), "ERROR");
  EXPECT_TRUE(Write(conn, "late").ec);
}

TEST_F(WsConnTest, CloseMessageFromThePeerEndsReadingWithAnError) {
  Peer peer({"ws", "--script", R"([["binary","bye"],["close",""]])"});
  auto conn = Dial(peer);
  EXPECT_EQ(Read(conn, 10), "bye");
  EXPECT_EQ(Read(conn, 10), "ERROR");
  Close(conn);
}

}  // namespace
}  // namespace qb::tunnel
