/*
 * Runs small TCP servers on loopback ports and gives the benchmark drivers their byte streams,
 * digests and timing figures. One thread runs a single event loop: each accepted socket becomes a
 * coroutine that serves one mode, fixed by the port or chosen by the client's first byte. Since
 * the coroutines share that thread, only the connection counters, which the driver reads from
 * outside, are atomic. Both ends derive contents and frame lengths from the same seeded generator,
 * so a client can check what it receives without being sent a reference copy.
 */
#include "bench_support.h"

#include <errno.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/no_throw.h"

namespace qb::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A power of two, so that the odd stride in FramePayload reaches every offset. The pool is longer
// than this by kMaxFrameLength, which keeps even a longest frame from the last offset inside it.
constexpr size_t kFramePoolOffsets = 256 * 1024;
// The largest length FrameLength returns, itself included. The screencast client's payload buffer
// has this same size and must grow with it.
constexpr size_t kMaxFrameLength = 200 * 1024;

// Errors are ignored because the peer may already be gone. The descriptor itself closes when
// Serve's socket is destroyed.
void CloseBoth(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The end of the stream arrives as an error from the read, so the client must end its sending side
// before it waits for the count. The mode byte is not counted on the mixed port, as Serve has
// already taken it.
asio::awaitable<void> ServeSink(tcp::socket& socket) {
  std::vector<uint8_t> buffer(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    total += n;
    if (ec) break;
  }
  uint8_t answer[8];
  PutBigEndian64(total, answer);
  co_await asio::async_write(socket, asio::buffer(answer), kNoThrow);
  CloseBoth(socket);
}

// Each piece is written back in full before the next read, so one buffer is enough and a client
// that stops reading soon finds its own sending held up.
asio::awaitable<void> ServeEcho(tcp::socket& socket) {
  // Without this, small answers could wait for earlier ones to be acknowledged and distort the
  // round-trip times.
  socket.set_option(tcp::no_delay(true));
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The seed is a copy that advances from block to block. The digest is written only after the last
// byte went out; a failed write leaves it as the caller set it.
asio::awaitable<void> SendPseudoRandom(tcp::socket& socket, uint64_t bytes, uint64_t seed, uint8_t* digest) {
  Sha256 sha;
  std::vector<uint8_t> block(256 * 1024);
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
    PseudoRandom(seed, block.data(), n);
    sha.Update(block.data(), n);
    auto [ec, w] = co_await asio::async_write(socket, asio::buffer(block.data(), n), kNoThrow);
    if (ec) co_return;
    sent += n;
  }
  sha.Final(digest);
}

asio::awaitable<void> ReceiveHashed(tcp::socket& socket, uint64_t bytes, uint8_t* digest) {
  Sha256 sha;
  std::vector<uint8_t> block(256 * 1024);
  for (uint64_t got = 0; got < bytes;) {
    // Never asks for more than the announced bytes, so anything sent after them stays in the
    // socket.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - got));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(block.data(), want), kNoThrow);
    sha.Update(block.data(), n);
    got += n;
    if (ec) co_return;
  }
  sha.Final(digest);
}

asio::awaitable<void> ServeDuplex(tcp::socket& socket) {
  uint8_t header[16];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
  if (ec) co_return;
  const uint64_t bytes = BigEndian64(header);
  const uint64_t seed = BigEndian64(header + 8);
  // Left zero when a direction ends early, so that the client sees the failure.
  uint8_t digests[2 * kDigestSize] = {};
  // Both directions interleave on the loop's thread and fill separate halves of the array. A
  // socket error makes one of them return early without throwing, so the other still runs to its
  // own end.
  co_await (ReceiveHashed(socket, bytes, digests) && SendPseudoRandom(socket, bytes, seed, digests + kDigestSize));
  co_await asio::async_write(socket, asio::buffer(digests), kNoThrow);
  CloseBoth(socket);
}

asio::awaitable<void> ServeGet(tcp::socket& socket) {
  socket.set_option(tcp::no_delay(true));
  uint8_t header[16];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
  if (ec) co_return;
  uint64_t seed = BigEndian64(header + 8);
  std::vector<uint8_t> block(64 * 1024);
  for (uint64_t sent = 0, bytes = BigEndian64(header); sent < bytes;) {
    // Every block but the last is a multiple of 8 bytes, so the pieces join into the same stream
    // that the client generates in one call.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
    PseudoRandom(seed, block.data(), k);
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(block.data(), k), kNoThrow);
    if (wec) co_return;
    sent += k;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Closed once the client is done, so that nothing it sent is left unread (which would reset).
  for (;;) {
    auto [rec, r] = co_await socket.async_read_some(asio::buffer(block), kNoThrow);
    if (rec) break;
  }
}

asio::awaitable<void> ServeFrames(tcp::socket& socket) {
  socket.set_option(tcp::no_delay(true));
  uint8_t request[24];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(request), kNoThrow);
  if (ec) co_return;
  const uint64_t count = BigEndian64(request);
  const uint64_t seed = BigEndian64(request + 8);
  const std::chrono::microseconds interval(BigEndian64(request + 16));
  asio::steady_timer pace(socket.get_executor());
  // Due at once, so the first frame does not wait.
  auto due = std::chrono::steady_clock::now();
  for (uint64_t index = 0; index < count; ++index) {
    // A browser paints at most once per interval: a frame acknowledged early waits for it.
    if (interval.count() > 0) {
      pace.expires_at(due);
      co_await pace.async_wait(kNoThrow);
      // Counted from the actual wake-up, not from the previous due time: after a late
      // acknowledgement the schedule shifts instead of sending a burst to catch up.
      due = std::chrono::steady_clock::now() + interval;
    }
    const size_t length = FrameLength(seed, index);
    uint8_t header[kFrameHeaderSize];
    PutBigEndian64(index, header);
    PutBigEndian64(length, header + 8);
    // Stamped after the pacing wait, so the latency the client works out covers only the transfer.
    // The two times compare because both ends read the steady clock of one process.
    PutBigEndian64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count()),
                   header + 16);
    // One gathered write sends header and payload without copying the payload. Both outlive it:
    // the header is in the coroutine's frame, the payload in a static pool.
    const std::array<asio::const_buffer, 2> frame = {asio::buffer(header), asio::buffer(FramePayload(index), length)};
    auto [wec, w] = co_await asio::async_write(socket, frame, kNoThrow);
    if (wec) co_return;
    uint8_t ack[kFrameAckSize];
    auto [aec, a] = co_await asio::async_read(socket, asio::buffer(ack), kNoThrow);
    // The comparison takes 8 bytes, leaving out the terminating null of kFrameAck.
    if (aec || BigEndian64(ack) != index || std::memcmp(ack + 8, kFrameAck, 8) != 0) break;
  }
  CloseBoth(socket);
}

asio::awaitable<void> ServeIdle(tcp::socket& socket, std::atomic<uint64_t>& seen) {
  // Counted before the first read and never taken back, so a driver can wait until all its
  // connections have arrived here.
  seen.fetch_add(1);
  uint8_t buffer[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) break;
  }
  CloseBoth(socket);
}

}  // namespace

struct Targets::State {
  // Declared before the acceptors, which are built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor sink{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::acceptor echo{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::acceptor mixed{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<uint64_t> idle_seen{0};
  std::atomic<uint64_t> open{0};
  std::thread thread;

  // The coroutine owns the socket and the servers only borrow it, so the connection closes when
  // this frame goes. It counts as open even before its mode byte has come.
  asio::awaitable<void> Serve(tcp::socket socket, char mode) {
    open.fetch_add(1);
    if (mode == 0) {
      uint8_t first = 0;
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&first, 1), kNoThrow);
      // A client that leaves without a mode byte keeps mode 0, which falls to the default case.
      mode = ec ? 0 : static_cast<char>(first);
    }
    switch (static_cast<Mode>(mode)) {
      case Mode::kSink: co_await ServeSink(socket); break;
      case Mode::kEcho: co_await ServeEcho(socket); break;
      case Mode::kDuplex: co_await ServeDuplex(socket); break;
      case Mode::kIdle: co_await ServeIdle(socket, idle_seen); break;
      case Mode::kGet: co_await ServeGet(socket); break;
      case Mode::kFrames: co_await ServeFrames(socket); break;
      default: break;
    }
    open.fetch_sub(1);
  }
};

Targets::Targets() : state_(std::make_unique<State>()) {
  // The acceptors already listen once constructed; this sets a longer queue for the drivers'
  // bursts of connections.
  for (auto* a : {&state_->sink, &state_->echo, &state_->mixed}) a->listen(4096);
  // Mode 0: the client's first byte tells.
  for (const auto& [acceptor, mode] :
       {std::pair<tcp::acceptor*, char>{&state_->sink, 'S'}, {&state_->echo, 'E'}, {&state_->mixed, 0}}) {
    // Serve takes the mode as a parameter of its own, so a running connection does not depend on
    // this lambda's captures, only on the state.
    auto serve = [state = state_.get(), m = mode](tcp::socket socket) { return state->Serve(std::move(socket), m); };
    asio::co_spawn(state_->io, AcceptEach(*acceptor, serve), asio::detached);
  }
  // Started after the accept loops are spawned, since run() returns at once when the loop has no
  // work.
  state_->thread = std::thread([this] { state_->io.run(); });
}

// Stopping abandons the connections still open. The join must come before the state is freed,
// because the thread runs on it.
Targets::~Targets() {
  state_->io.stop();
  state_->thread.join();
}

// The acceptors bind to port 0, so the port the kernel picked is read back from the socket.
int Targets::sink_port() const { return state_->sink.local_endpoint().port(); }
int Targets::echo_port() const { return state_->echo.local_endpoint().port(); }
int Targets::mixed_port() const { return state_->mixed.local_endpoint().port(); }
uint64_t Targets::idle_connections_seen() const { return state_->idle_seen.load(); }
uint64_t Targets::open_connections() const { return state_->open.load(); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::Update(const uint8_t* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }

void Sha256::Final(uint8_t* out) {
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), out, &size);
}

asio::awaitable<void> AcceptEach(tcp::acceptor& acceptor, std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    // What a closed or cancelled acceptor reports. Targets stops its loop instead, and then this
    // coroutine is simply not resumed.
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The inverse of BigEndian64, filled from the last byte: 258 gives six zero bytes, then 1 and 2.
void PutBigEndian64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Depends only on seed and index, so either end can work out any frame's length alone. The
// remainder runs from 0 to 153600, giving 51200 to 204800 bytes.
size_t FrameLength(uint64_t seed, uint64_t index) {
  uint64_t state = seed ^ (index * 0x9e3779b97f4a7c15ull);
  uint8_t r[8];
  PseudoRandom(state, r, sizeof r);
  constexpr size_t kMin = 50 * 1024;
  return kMin + static_cast<size_t>(BigEndian64(r) % (kMaxFrameLength - kMin + 1));
}

// Built on the first call and valid until the program ends. Index 6 starts at 245766; index 7
// would be 286727 and wraps to 24583.
const uint8_t* FramePayload(uint64_t index) {
  static const std::vector<uint8_t> pool = [] {
    std::vector<uint8_t> bytes(kFramePoolOffsets + kMaxFrameLength);
    uint64_t state = 0xf7a3e5;
    PseudoRandom(state, bytes.data(), bytes.size());
    return bytes;
  }();
  // An odd stride visits every offset once before repeating.
  return pool.data() + (index * 40961) % kFramePoolOffsets;
}

// Each step yields 8 bytes, lowest first, and a short last step drops the rest: 17 bytes take
// three steps and lose 7. A stream made in pieces therefore matches one made whole only if every
// piece but the last is a multiple of 8 bytes.
void PseudoRandom(uint64_t& state, uint8_t* out, size_t n) {
  while (n > 0) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    const size_t k = std::min<size_t>(n, 8);
    for (size_t i = 0; i < k; ++i, z >>= 8) *out++ = static_cast<uint8_t>(z);
    n -= k;
  }
}

// Exits without unwinding, so local objects are not destroyed; once child processes run, a driver
// should throw instead.
[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  std::exit(1);
}

double Seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

test::ProcessOptions OpensshCommand(int sshd_port, const std::string& key, const std::string& log,
                                    const std::vector<std::string>& more) {
  // An empty configuration keeps the machine's ssh settings out of the figures, and batch mode
  // prevents prompts. A failed forward ends the process, which OpensshForwards notices while it
  // waits, and the debug level logs the cipher it looks for.
  std::vector<std::string> argv = {"/usr/bin/ssh", "-N",
                                   "-F",           "/dev/null",
                                   "-o",           "StrictHostKeyChecking=no",
                                   "-o",           "UserKnownHostsFile=/dev/null",
                                   "-o",           "BatchMode=yes",
                                   "-o",           "ExitOnForwardFailure=yes",
                                   "-o",           "LogLevel=DEBUG1",
                                   "-E",           log,
                                   "-i",           key,
                                   "-p",           std::to_string(sshd_port)};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("root@127.0.0.1");
  test::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = test::BaseEnvironment();
  return options;
}

// Reads to the end instead of asking for the size, which /proc files give as 0. A file that cannot
// be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<double> TimedRoundTrips(test::LoopbackClient& echo, int count, size_t size) {
  std::vector<uint8_t> out(size, 'x');
  std::vector<uint8_t> in(size);
  // Nothing is read until the whole message is sent, so a size beyond what the buffers on the way
  // hold could leave both ends waiting to write.
  auto trip = [&] { return echo.SendBytes(out.data(), size) && echo.ReceiveExactly(in.data(), size); };
  for (int i = 0; i < kWarmUpTrips; ++i) {  // channel open and warm caches
    if (!trip()) return {};
  }
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!trip()) return {};
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (out != in) return {};
  // Callers pick percentiles by position: of 20000 trips, index 10000 is the median and 19800 the
  // 99th percentile.
  std::sort(micros.begin(), micros.end());
  return micros;
}

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return {v[v.size() / 2], v.front(), v.back()};
}

// The format must take exactly one double. Each number is cut at 31 characters; "%.1f" with 2, 1
// and 3 gives "2.0 [1.0-3.0]".
std::string Format(const Spread& s, const char* format) {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.median);
  std::snprintf(b, sizeof b, format, s.low);
  std::snprintf(c, sizeof c, format, s.high);
  return std::string(a) + " [" + b + "-" + c + "]";
}

}  // namespace qb::bench
