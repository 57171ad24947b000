// Running the SSH client's tests: a test-side peer process on a loopback port and small helpers
// for channel traffic.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "net/byte_stream.h"
#include "ssh/connection.h"
#include "support/io_thread.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "support/process.h"

namespace qb::ssh::test {

namespace asio = boost::asio;

// For assertions inside coroutines, where ASSERT_* cannot return.
#define CO_ASSERT(condition)                          \
  if (!(condition)) {                                 \
    ADD_FAILURE() << "assertion failed: " #condition; \
    co_return;                                        \
  }

using qb::test::PeerProcess;
using qb::test::RunCoroutine;

// A TCP connection to 127.0.0.1:port as a ByteStream, or null.
asio::awaitable<std::unique_ptr<net::ByteStream>> Dial(int port);

// The client settings of the bridge: empty user and password.
ClientSettings BridgeConfig();

asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(int port, ClientSettings config = BridgeConfig());

// Reads until the end of the stream; the error when the end was not eof.
asio::awaitable<std::string> ReadAll(net::ByteStream& stream, net::error_code* error = nullptr);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> PseudoRandom(size_t n, uint64_t seed);
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace qb::ssh::test
