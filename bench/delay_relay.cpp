/*
 * Relays TCP connections from a loopback port to an upstream loopback port, holding the bytes of
 * each direction for a set delay before passing them on. One thread runs the whole io_context, so
 * the coroutines share queues and counters without locks. For each accepted socket, Open waits one
 * delay, connects upstream and starts a Read and a Write per direction. Read stamps what arrives
 * with a due time and queues it; Write sends it once due. The two wake each other by cancelling
 * timers, and Break ends all four.
 */
#include "delay_relay.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "bench_support.h"
#include "common/no_throw.h"

namespace qb::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
// What a writer hands the kernel at once: the chunks already due, up to this many.
constexpr size_t kMaxGather = 64;

// One queue entry. The end of the stream and a reset are queued like data, so they arrive after
// the bytes read before them and with the same delay.
struct Chunk {
  enum Kind : uint8_t { kData, kEnd, kReset };
  Clock::time_point due;
  std::vector<uint8_t> data;
  Kind kind = kData;
};

// One direction of a connection: what was read from `from` and is due to be written to `to`.
struct Direction {
  Direction(asio::io_context& io, tcp::socket& source, tcp::socket& sink)
      : from(source), to(sink), writer_wake(io), reader_wake(io) {}
  tcp::socket& from;
  tcp::socket& to;
  std::deque<Chunk> queue;
  // Bytes queued and not yet fully written; Write lowers it only after the send completes, so
  // chunks in flight still count.
  size_t held = 0;
  // A writer sleeps on its timer until the first chunk is due, or (idle) until a reader wakes it.
  asio::steady_timer writer_wake;
  bool writer_idle = false;
  // A reader sleeps while the direction holds its bound.
  asio::steady_timer reader_wake;
  bool reader_waiting = false;
};

// Both sockets and both directions of one connection. Every coroutine holds a shared_ptr to it,
// which keeps the references inside Direction valid until the last one returns.
struct Link {
  explicit Link(asio::io_context& io) : down(io), up(io), toward_up(io, down, up), toward_down(io, up, down) {}
  tcp::socket down;  // the accepted side
  tcp::socket up;    // toward the upstream port
  Direction toward_up;
  Direction toward_down;
  bool broken = false;

  // A reset on either side, or a write that failed: both sides are reset, as the path would.
  void Break() {
    if (broken) return;
    broken = true;
    for (tcp::socket* s : {&down, &up}) {
      boost::system::error_code ignored;
      // Linger with a zero timeout makes close send a reset instead of an orderly end, so it has
      // to be set before the close.
      if (s->is_open()) s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
    // Closing the sockets aborts pending socket operations but not timer waits. Cancelling these
    // lets sleeping coroutines resume, see broken and return.
    for (Direction* d : {&toward_up, &toward_down}) {
      d->writer_wake.cancel();
      d->reader_wake.cancel();
    }
  }
};

}  // namespace

struct DelayRelay::State {
  State(DelayRelay& relay, int upstream_port, size_t bound)
      : owner(relay),
        upstream(asio::ip::address_v4::loopback(), static_cast<unsigned short>(upstream_port)),
        max_held(bound) {}

  DelayRelay& owner;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::endpoint upstream;
  size_t max_held;
  std::thread thread;

  asio::awaitable<void> Read(std::shared_ptr<Link> link, Direction& d) {
    std::vector<uint8_t> buffer(kReadSize);
    for (;;) {
      // The bound is checked before a read, not during it, so held can pass it by almost one read:
      // with a bound of 100000 and 99999 held, a full read of 65536 brings it to 165535.
      while (d.held >= max_held && !link->broken) {
        d.reader_waiting = true;
        // This expiry never comes in practice; only a cancel from Write or Break ends the wait.
        d.reader_wake.expires_at(Clock::time_point::max());
        co_await d.reader_wake.async_wait(kNoThrow);
        d.reader_waiting = false;
      }
      if (link->broken) co_return;
      auto [ec, n] = co_await d.from.async_read_some(asio::buffer(buffer), kNoThrow);
      if (link->broken) co_return;
      const Clock::time_point due = Clock::now() + owner.delay_;
      if (n > 0) {
        d.queue.push_back({due, std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n))});
        d.held += n;
        if (d.held > owner.peak_held_.load(std::memory_order_relaxed)) owner.peak_held_.store(d.held);
      }
      // Any error other than end of file is passed on as a reset. The marker goes in after the
      // last data and is the final entry, since the reader then returns.
      if (ec) d.queue.push_back({due, {}, ec == asio::error::eof ? Chunk::kEnd : Chunk::kReset});
      // Only an idle writer needs waking. One sleeping until the front chunk is due can sleep on,
      // as new chunks go behind it.
      if (d.writer_idle) d.writer_wake.cancel();
      if (ec) co_return;
    }
  }

  asio::awaitable<void> Write(std::shared_ptr<Link> link, Direction& d) {
    std::vector<asio::const_buffer> gather;
    while (!link->broken) {
      if (d.queue.empty()) {
        d.writer_idle = true;
        d.writer_wake.expires_at(Clock::time_point::max());
        co_await d.writer_wake.async_wait(kNoThrow);
        d.writer_idle = false;
        continue;
      }
      const Clock::time_point now = Clock::now();
      const Chunk& front = d.queue.front();
      // With a delay of 20 ms, a chunk read at 100 ms is due at 120 ms; a writer looking at 105 ms
      // sleeps for 15 ms, then goes round the loop and checks again.
      if (front.due > now) {
        d.writer_wake.expires_at(front.due);
        co_await d.writer_wake.async_wait(kNoThrow);
        continue;
      }
      if (front.kind == Chunk::kEnd) {
        boost::system::error_code ignored;
        // Closes only the sending half, so the opposite direction can go on carrying data.
        d.to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (front.kind == Chunk::kReset) {
        link->Break();
        co_return;
      }
      gather.clear();
      size_t bytes = 0;
      // The front is already known to be due data, so at least one buffer is gathered. The buffers
      // point into the queued chunks, which must stay queued until the write ends; a push_back on
      // a deque by Read meanwhile leaves references to its elements intact.
      for (const Chunk& c : d.queue) {
        if (c.kind != Chunk::kData || c.due > now || gather.size() == kMaxGather) break;
        gather.push_back(asio::buffer(c.data));
        bytes += c.data.size();
      }
      auto [ec, n] = co_await asio::async_write(d.to, gather, kNoThrow);
      if (ec || link->broken) {
        link->Break();
        co_return;
      }
      for (size_t i = 0; i < gather.size(); ++i) d.queue.pop_front();
      d.held -= bytes;
      owner.bytes_.fetch_add(bytes, std::memory_order_relaxed);
      // Wakes the reader only once held is below the bound; otherwise it would just go back to
      // sleep.
      if (d.reader_waiting && d.held < max_held) d.reader_wake.cancel();
    }
  }

  asio::awaitable<void> Open(tcp::socket accepted) {
    auto link = std::make_shared<Link>(io);
    link->down = std::move(accepted);
    // The SYN crosses the path before the far side sees a connection.
    asio::steady_timer syn(io);
    syn.expires_after(owner.delay_);
    // Nothing is read from the accepted socket during this wait, so early bytes stay in the kernel
    // and get their due time only after the upstream connect.
    co_await syn.async_wait(kNoThrow);
    auto [ec] = co_await link->up.async_connect(upstream, kNoThrow);
    if (ec) {
      link->Break();
      co_return;
    }
    boost::system::error_code ignored;
    // Without this, small writes could be held back by Nagle's algorithm, adding latency beyond
    // the configured delay.
    link->down.set_option(tcp::no_delay(true), ignored);
    link->up.set_option(tcp::no_delay(true), ignored);
    for (Direction* d : {&link->toward_up, &link->toward_down}) {
      asio::co_spawn(io, Read(link, *d), asio::detached);
      asio::co_spawn(io, Write(link, *d), asio::detached);
    }
  }
};

DelayRelay::DelayRelay(int upstream_port, std::chrono::milliseconds delay, size_t max_held_per_direction)
    : delay_(delay), state_(std::make_unique<State>(*this, upstream_port, max_held_per_direction)) {
  state_->acceptor.listen(4096);
  asio::co_spawn(state_->io,
                 AcceptEach(state_->acceptor,
                            [state = state_.get()](tcp::socket socket) {
                              state->owner.connections_.fetch_add(1);
                              return state->Open(std::move(socket));
                            }),
                 asio::detached);
  // Started last, so the listening socket and the accept coroutine are in place before run()
  // begins; with no work queued it would return at once.
  state_->thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "delay-relay");  // for perf's --comms
    state_->io.run();
  });
}

DelayRelay::~DelayRelay() {
  // The join must follow the stop, because the pending accept would otherwise keep run() going,
  // and must finish before the state the thread uses is destroyed.
  state_->io.stop();
  state_->thread.join();
}

int DelayRelay::port() const { return state_->acceptor.local_endpoint().port(); }

// CPU time used by the relay thread alone, or 0 if its clock can't be obtained, which lets a
// caller separate the relay's cost from the rest of the process.
double DelayRelay::cpu_seconds() const {
  clockid_t clock{};
  if (pthread_getcpuclockid(state_->thread.native_handle(), &clock) != 0) return 0;
  return Seconds(clock);
}

}  // namespace qb::bench
