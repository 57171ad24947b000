// The TLS client stream against OpenSSL's own blocking server: every byte both ways, in order,
// while writes stall and the server rotates its keys and asks for ours, and the end of the stream
// told apart from a cut connection.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "common/no_throw.h"
#include "net/dialer.h"
#include "net/tls_roots.h"
#include "support/io_thread.h"
#include "support/test_pki.h"

namespace qb::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

enum class Ending { kCloseNotify, kCutWithoutCloseNotify };

// A server on its own thread that sends `to_client` without reading, asking for a key update
// every `key_update_every` bytes, then reads what the client sent and compares it with
// `from_client`, then ends as `ending` says and waits for the client to close. The client's
// writes stall while the server sends, so its reads must go on without them.
class TlsServer {
 public:
  TlsServer(const test::TestPki& pki, std::string to_client, std::string from_client, size_t key_update_every,
            Ending ending)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate_chain_file(context_.get(), pki.Path("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(context_.get(), pki.Path("server.key").c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this, to_client = std::move(to_client), from_client = std::move(from_client),
                           key_update_every, ending] { Serve(to_client, from_client, key_update_every, ending); });
  }
  ~TlsServer() {
    error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t key_updates() const { return key_updates_; }
  bool received_intact() const { return received_intact_; }

 private:
  void Serve(const std::string& to_client, const std::string& from_client, size_t key_update_every, Ending ending) {
    error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    const timeval limit{60, 0};  // a stuck client fails the test instead of hanging it
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
    SSL_set_fd(ssl.get(), socket.native_handle());
    if (SSL_accept(ssl.get()) != 1) return;
    for (size_t sent = 0; sent < to_client.size();) {
      const size_t n = std::min(key_update_every, to_client.size() - sent);
      size_t written = 0;
      if (SSL_write_ex(ssl.get(), to_client.data() + sent, n, &written) != 1) return;
      sent += written;
      // Sent at once; the client must answer with a key update of its own before its next record.
      if (sent < to_client.size() && SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) == 1 &&
          SSL_do_handshake(ssl.get()) == 1) {
        ++key_updates_;
      }
    }
    std::string received(from_client.size(), '\0');
    for (size_t got = 0; got < received.size();) {
      size_t n = 0;
      if (SSL_read_ex(ssl.get(), received.data() + got, received.size() - got, &n) != 1) return;
      got += n;
    }
    received_intact_ = received == from_client;
    if (ending == Ending::kCloseNotify) SSL_shutdown(ssl.get());
    ::shutdown(socket.native_handle(), SHUT_WR);
    // Until the client closes: whatever it still sends is read, so closing sends no reset.
    char rest[4096];
    while (::recv(socket.native_handle(), rest, sizeof rest, 0) > 0) {
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<size_t> key_updates_ = 0;
  std::atomic<bool> received_intact_ = false;
};

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
  return bytes;
}

struct Received {
  std::string bytes;
  error_code ending;  // what the read after the last byte gave
};

// Dials the server as the bridge does and writes `data` in pieces of many sizes, through the
// stream's own coroutine and through Asio's composed write (Beast's way in), while reading with
// two buffers per read until the stream ends.
asio::awaitable<Received> Exchange(uint16_t port, std::string data, SharedTlsContext tls) {
  const DialTarget target{"localhost", port, true};
  auto dialed = co_await Dial(target, std::nullopt, tls, PlainThroughHttpProxy::kConnect, Clock::now() + kConnectLimit,
                              kConnectLimit);
  if (!dialed) throw std::runtime_error(dialed.error().text());
  auto& stream = std::get<IoContextTlsStream>(dialed->stream);

  const auto writer = [&]() -> asio::awaitable<void> {
    static constexpr size_t kPieces[] = {1, 1000, 16384, 16385, 70000, 300000};
    size_t offset = 0;
    for (size_t i = 0; offset < data.size(); ++i) {
      const size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - offset);
      const asio::const_buffer piece(data.data() + offset, n);
      error_code ec;
      if (i % 2 == 0) {
        const IoResult written = co_await stream.Write(piece);
        ec = written.ec;
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, piece, kNoThrow);
      }
      if (ec) throw std::runtime_error("write: " + ec.message());
      offset += n;
    }
  };
  Received received;
  const auto reader = [&]() -> asio::awaitable<void> {
    std::vector<char> first(700);
    std::vector<char> second(40000);
    const std::array<asio::mutable_buffer, 2> targets{asio::buffer(first), asio::buffer(second)};
    for (;;) {
      const IoResult read = co_await stream.ReadSome(targets);
      const size_t from_first = std::min(read.bytes, first.size());
      received.bytes.append(first.data(), from_first);
      received.bytes.append(second.data(), read.bytes - from_first);
      if (read.ec) {
        received.ending = read.ec;
        co_return;
      }
    }
  };
  co_await (writer() && reader());
  co_return received;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  SharedTlsContext TrustingTheTestAuthority() {
    TrustSources sources;
    sources.builtin_file = pki_.Path("ca.pem");
    return SharedTlsContext::Load(sources);
  }

  test::TestPki pki_;
  test::IoThread io_;
};

TEST_F(TlsStreamTest, CarriesEveryByteBothWaysWhileWritesStallAndTheServerRotatesKeys) {
  // More each way than loopback buffers hold, so the client's writes stall while it reads.
  const std::string to_client = RandomBytes(12 * 1024 * 1024 + 7, 1);
  const std::string from_client = RandomBytes(12 * 1024 * 1024 + 3, 2);
  TlsServer server(pki_, to_client, from_client, 256 * 1024, Ending::kCloseNotify);
  const Received received = io_.Run(Exchange(server.port(), from_client, TrustingTheTestAuthority()));
  EXPECT_GE(server.key_updates(), 40u);
  ASSERT_EQ(received.bytes.size(), to_client.size());
  EXPECT_TRUE(received.bytes == to_client) << "the client read other bytes than were sent";
  EXPECT_TRUE(server.received_intact()) << "the server read other bytes than were sent";
  EXPECT_EQ(received.ending, asio::error::eof);
}

TEST_F(TlsStreamTest, AConnectionCutWithoutCloseNotifyReadsAsTruncatedAfterItsBytes) {
  const std::string to_client = RandomBytes(100 * 1024, 3);
  const std::string from_client = RandomBytes(1000, 4);
  TlsServer server(pki_, to_client, from_client, to_client.size(), Ending::kCutWithoutCloseNotify);
  const Received received = io_.Run(Exchange(server.port(), from_client, TrustingTheTestAuthority()));
  EXPECT_TRUE(received.bytes == to_client) << "the client read other bytes than were sent";
  EXPECT_TRUE(server.received_intact());
  EXPECT_EQ(received.ending, asio::ssl::error::stream_truncated);
}

}  // namespace
}  // namespace qb::net
