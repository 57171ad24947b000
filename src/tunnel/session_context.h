// The session's cancellation: made when the session starts, cancelled once by termination (from
// any thread); the local listeners stop on it.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qb::tunnel {

namespace asio = boost::asio;

class SessionContext : public std::enable_shared_from_this<SessionContext> {
 public:
  // `executor` is the I/O thread's: waiters run there and the cancellation is acted on there.
  static std::shared_ptr<SessionContext> Create(asio::any_io_executor executor);

  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  // Safe from any thread; a second call does nothing.
  void Cancel();

  // Whether Cancel has been called; does not wait.
  bool done() const { return done_.load(std::memory_order_acquire); }

  // Completes once the context is cancelled, or early when the awaiting operation is cancelled
  // itself (for example by losing an awaitable `||`). Call on the I/O thread.
  asio::awaitable<void> Wait();

  asio::any_io_executor get_executor() const { return executor_; }

 private:
  explicit SessionContext(asio::any_io_executor executor);

  asio::any_io_executor executor_;
  std::atomic<bool> done_{false};
  // Never expires by itself; cancelling it wakes every waiter. Touched on the I/O thread only.
  asio::steady_timer wake_;
};

}  // namespace qb::tunnel
