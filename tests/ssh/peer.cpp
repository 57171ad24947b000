#include "peer.h"

#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"

namespace qb::ssh::test {

asio::awaitable<std::unique_ptr<net::ByteStream>> Dial(int port) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::IoContextSocket socket(*net::IoContextOf(executor));
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return std::make_unique<net::TcpStream>(std::move(socket));
}

ClientSettings BridgeConfig() {
  ClientSettings config;
  config.client_version = "SSH-quorbit-v0.1-client";
  config.verify_host_key = [](std::span<const uint8_t>) -> Result<> { return Ok(); };
  return config;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(int port, ClientSettings config) {
  auto stream = co_await Dial(port);
  if (!stream) co_return Error("dial failed");
  co_return co_await Connection::Handshake(std::move(stream), std::move(config));
}

asio::awaitable<std::string> ReadAll(net::ByteStream& stream, net::error_code* error) {
  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.ReadSome(asio::buffer(buffer));
    out.append(buffer.data(), n);
    if (ec) {
      if (error) *error = ec == asio::error::eof ? net::error_code() : ec;
      co_return out;
    }
  }
}

std::vector<uint8_t> PseudoRandom(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  return qb::test::Sha256Hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace qb::ssh::test
