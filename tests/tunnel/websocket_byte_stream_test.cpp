#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tunnel/websocket_byte_stream.h"
#include "tunnel/websocket_dial.h"
#include "tunnel_test_support.h"

namespace qb::tunnel {
namespace {

using namespace test;

class WebSocketByteStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<WebSocketByteStream> Dial(const Peer& peer, WebSocketDialOptions options = {}) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/connect/cypress/ID/cdptunnel";
    auto dialled = io_.Run(DialWebSocket(url, std::move(options)));
    if (!dialled) throw std::runtime_error(dialled.error().text());
    return std::make_shared<WebSocketByteStream>(
        std::move(dialled).value(),
        [warnings = warnings_](std::string_view text) { warnings->Write(std::string(text) + "\n"); });
  }

  // Reads once with a buffer of `size` bytes; "ERROR: " and the cause when the read failed.
  std::string Read(const std::shared_ptr<WebSocketByteStream>& conn, size_t size) {
    return io_.Run([](std::shared_ptr<WebSocketByteStream> c, size_t n) -> asio::awaitable<std::string> {
      std::string buffer(n, '\0');
      const net::IoResult got = co_await c->ReadSome(asio::buffer(buffer));
      if (got.ec) co_return got.bytes == 0 ? "ERROR: " + got.ec.message() : "ERROR WITH BYTES";
      buffer.resize(got.bytes);
      co_return buffer;
    }(conn, size));
  }

  net::IoResult Write(const std::shared_ptr<WebSocketByteStream>& conn, const std::string& data) {
    return io_.Run([](std::shared_ptr<WebSocketByteStream> c, const std::string& d) -> asio::awaitable<net::IoResult> {
      co_return co_await c->Write(asio::buffer(d));
    }(conn, data));
  }

  void Close(const std::shared_ptr<WebSocketByteStream>& conn) {
    io_.Run([](std::shared_ptr<WebSocketByteStream> c) -> asio::awaitable<void> {
      c->Close();
      co_return;
    }(conn));
  }

  IoThread io_;
  std::shared_ptr<LogCapture> warnings_ = std::make_shared<LogCapture>();
};

TEST_F(WebSocketByteStreamTest, MessagesReadAsOneStreamOneMessageAtATime) {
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
  EXPECT_EQ(warnings_->Count("<WARNING> non-binary msg\n"), 2);
  Close(conn);
}

TEST_F(WebSocketByteStreamTest, EachWriteIsOneBinaryMessageAndTheHandshakeCarriesTheHeaders) {
  Peer peer({"ws"});
  WebSocketDialOptions options;
  options.headers = {{"Quorbit.user", {"alice"}}, {"Content-Type", {"application/json"}}, {"X-Multi", {"a", "b"}}};
  auto conn = Dial(peer, options);
  const std::string large(100000, 'L');
  // Larger than one write chunk: still one message.
  const std::string huge(600000, 'H');
  for (const std::string& data : {std::string("hello"), std::string(), large, huge}) {
    const net::IoResult written = Write(conn, data);
    EXPECT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(written.bytes, data.size());
  }
  ASSERT_TRUE(peer.WaitFor("RECV binary 600000\n"));
  const std::string out = peer.Output();
  EXPECT_NE(out.find("RECV binary 5\nRECV binary 0\nRECV binary 100000\nRECV binary 600000\n"), std::string::npos)
      << out;
  for (const std::string& line : std::vector<std::string>{
           "PATH /connect/cypress/ID/cdptunnel\n", "HEADER Sec-WebSocket-Protocol: quorbit-v0.1\n",
           "HEADER Host: 127.0.0.1:" + std::to_string(peer.port()) + "\n", "HEADER Quorbit.user: alice\n",
           "HEADER Content-Type: application/json\n", "HEADER X-Multi: a\nHEADER X-Multi: b\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  Close(conn);
}

TEST_F(WebSocketByteStreamTest, WrittenBytesComeBackUnchangedFromAnEchoingPeer) {
  // Each length form of the frame header, payloads around the masking word and larger than a
  // write chunk, with bytes of every value.
  Peer peer({"ws", "--echo"});
  auto conn = Dial(peer);
  std::mt19937 random(13);
  for (const size_t size : {1u, 3u, 8u, 13u, 125u, 126u, 65535u, 65536u, 300001u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    ASSERT_FALSE(Write(conn, data).ec);
    std::string back;
    while (back.size() < size) {
      const std::string piece = Read(conn, 32768);
      ASSERT_FALSE(piece.empty() || piece.starts_with("ERROR"));
      back += piece;
    }
    EXPECT_TRUE(back == data);
  }
  Close(conn);
}

TEST_F(WebSocketByteStreamTest, CloseEndsTheConnectionWithoutACloseMessage) {
  Peer peer({"ws"});
  auto conn = Dial(peer);
  Close(conn);
  EXPECT_TRUE(peer.WaitFor("CLOSED 1006\n")) << peer.Output();  // 1006: no close message came
  EXPECT_EQ(Read(conn, 10), "ERROR: Operation canceled");
  EXPECT_TRUE(Write(conn, "late").ec);
}

TEST_F(WebSocketByteStreamTest, CloseMessageFromThePeerEndsReadingWithAnError) {
  Peer peer({"ws", "--script", R"([["binary","bye"],["close",""]])"});
  auto conn = Dial(peer);
  EXPECT_EQ(Read(conn, 10), "bye");
  EXPECT_EQ(Read(conn, 10), "ERROR: websocket: the server closed the connection with 1000");
  Close(conn);
}

TEST_F(WebSocketByteStreamTest, FragmentsWithPingsBetweenThemAndTextThatIsNotUtf8JoinTheStream) {
  // Bytes that are not UTF-8 (an SSH stream's usually are not) in a fragmented text message with
  // pings between its fragments, then a binary message fragmented around a ping, larger than a
  // read.
  const std::string not_utf8 = "\xff\xfe\xc3\x28";
  const std::string big_a(20000, 'a');
  const std::string big_b(30000, 'b');
  const std::string script = R"([["frame",[false,1,")" + Hex(not_utf8.substr(0, 2)) + R"("]],["ping","p1"],)" +
                             R"(["frame",[false,0,")" + Hex(not_utf8.substr(2)) + R"("]],["ping","p2"],)" +
                             R"(["frame",[true,0,"41"]],)" + R"(["frame",[false,2,")" + Hex(big_a) + R"("]],)" +
                             R"(["ping","p3"],["frame",[true,0,")" + Hex(big_b) + R"("]],["binary","end"]])";
  Peer peer({"ws", "--script", script});
  const std::string expected = not_utf8 + "A" + big_a + big_b + "end";
  auto conn = Dial(peer);
  std::string got;
  while (got.size() < expected.size()) {
    const std::string piece = Read(conn, 16384);
    ASSERT_FALSE(piece.empty() || piece.starts_with("ERROR")) << "after " << got.size() << " bytes";
    got += piece;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(warnings_->Count("<WARNING> non-binary msg\n"), 1);
  for (const char* pong : {"PONG p1\n", "PONG p2\n", "PONG p3\n"}) EXPECT_TRUE(peer.WaitFor(pong)) << pong;
  // Pongs went out between our own frames: the peer still reads a clean message.
  EXPECT_FALSE(Write(conn, "after pings").ec);
  EXPECT_TRUE(peer.WaitFor("RECV binary 11\n")) << peer.Output();
  Close(conn);
}

TEST_F(WebSocketByteStreamTest, PingsWhileTheWriterIsStalledAreAnsweredByOnePongForTheLatest) {
  // The peer stops reading once our message begins, sends its pings and "done", then reads on.
  constexpr int kPings = 500;
  Peer peer({"frames", "--ping-flood", std::to_string(kPings)});
  auto conn = Dial(peer);
  const std::string big(32 << 20, 'x');  // more than the socket buffers hold
  const auto [write, read] = io_.Run([](std::shared_ptr<WebSocketByteStream> c,
                                        const std::string& data) -> asio::awaitable<std::pair<bool, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::string got(16, '\0');
    const auto [w, r] = co_await (c->Write(asio::buffer(data)) && c->ReadSome(asio::buffer(got)));
    got.resize(r.bytes);
    co_return std::pair{!w.ec && w.bytes == data.size(), got};
  }(conn, big));
  EXPECT_TRUE(write);
  EXPECT_EQ(read, "done");
  ASSERT_TRUE(peer.WaitFor("CLIENT 2 " + std::to_string(big.size()) + "\n")) << peer.Output().substr(0, 2000);
  // The latest ping is answered, and the queue did not grow with the flood.
  ASSERT_TRUE(peer.WaitFor("CLIENT-PONG p" + std::to_string(kPings - 1) + "\n")) << peer.Output().substr(0, 2000);
  const std::string output = peer.Output();
  int pongs = 0;
  for (size_t at = output.find("CLIENT-PONG "); at != std::string::npos; at = output.find("CLIENT-PONG ", at + 1)) {
    ++pongs;
  }
  EXPECT_LT(pongs, kPings / 10) << output.substr(0, 2000);
  EXPECT_FALSE(Write(conn, "after").ec);
  EXPECT_TRUE(peer.WaitFor("CLIENT 2 5\n")) << peer.Output().substr(0, 2000);
  Close(conn);
}

TEST_F(WebSocketByteStreamTest, ProtocolErrorsFailTheConnectionWithACloseFrameThatIsAlsoTheCause) {
  const std::string masked_binary = std::string("\x82\x84\x01\x02\x03\x04", 6) + "abcd";
  const struct {
    const char* name;
    std::string frames;  // from the server, right behind its handshake answer
    std::string before;  // bytes read before the failure
    const char* close;   // our close frame: status code and reason
    const char* cause;   // the error of every later read and write
  } cases[] = {
      {"close from the server, echoed",
       "\x82\x03"
       "abc" +
           std::string("\x88\x02\x03\xe8", 4),
       "abc", "1000", "websocket: the server closed the connection with 1000"},
      {"close from the server without a status, answered without one", std::string("\x88\x00", 2), "", "none",
       "websocket: the server closed the connection without a status code"},
      {"masked frame", masked_binary, "", "1002 masked frame from the server",
       "websocket: closed with 1002 (masked frame from the server)"},
      {"reserved bit", "\xc2\x01x", "", "1002 frame with reserved bits set",
       "websocket: closed with 1002 (frame with reserved bits set)"},
      {"unknown opcode", std::string("\x83\x00", 2), "", "1002 frame with an unknown opcode",
       "websocket: closed with 1002 (frame with an unknown opcode)"},
      {"fragmented ping", std::string("\x09\x00", 2), "", "1002 fragmented control frame",
       "websocket: closed with 1002 (fragmented control frame)"},
      {"ping of 126 bytes", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), "",
       "1002 control frame longer than 125 bytes", "websocket: closed with 1002 (control frame longer than 125 bytes)"},
      {"continuation without a message", "\x80\x01x", "", "1002 continuation frame without a message to continue",
       "websocket: closed with 1002 (continuation frame without a message to continue)"},
      {"new message inside a fragmented one",
       "\x01\x01t\x82\x01"
       "b",
       "t", "1002 new message inside a fragmented message",
       "websocket: closed with 1002 (new message inside a fragmented message)"},
      {"close code out of range", "\x82\x01z\x88\x02\x03\xe7", "z", "1002 invalid close status code",
       "websocket: closed with 1002 (invalid close status code)"},
      {"close code reserved for no status", "\x88\x02\x03\xed", "", "1002 invalid close status code",
       "websocket: closed with 1002 (invalid close status code)"},
      {"close payload of one byte", std::string("\x88\x01\x00", 3), "", "1002 invalid close status code",
       "websocket: closed with 1002 (invalid close status code)"},
      {"close reason not UTF-8", "\x88\x04\x03\xe8\xff\xfe", "", "1007 close reason is not valid UTF-8",
       "websocket: closed with 1007 (close reason is not valid UTF-8)"},
      {"64-bit length with the top bit set", "\x82\x7f\x80" + std::string(7, '\0'), "",
       "1002 frame length out of range", "websocket: closed with 1002 (frame length out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({"frames", "--send", Hex(c.frames)});
    auto conn = Dial(peer);
    std::string got;
    for (int reads = 0; reads < 10; ++reads) {
      const std::string piece = Read(conn, 100);
      if (piece.starts_with("ERROR: ")) {
        EXPECT_EQ(piece, std::string("ERROR: ") + c.cause);
        break;
      }
      got += piece;
    }
    EXPECT_EQ(got, c.before);
    // Reading stays ended, and so does writing, with the same cause; the socket is closed by
    // then, after our close frame.
    EXPECT_TRUE(peer.WaitFor(std::string("CLIENT-CLOSE ") + c.close + "\nEOF\n")) << peer.Output();
    EXPECT_EQ(Read(conn, 100), std::string("ERROR: ") + c.cause);
    EXPECT_EQ(Write(conn, "late").ec.message(), c.cause);
    EXPECT_EQ(peer.Output().find("CLIENT 2"), std::string::npos) << peer.Output();
  }
}

}  // namespace
}  // namespace qb::tunnel
