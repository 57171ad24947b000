// A tunnel's SSH connection as the others see it while the tunnel is dialled again: the local
// listener waits here for the connection to come back, termination takes it from here to close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/clock.h"
#include "common/duration.h"
#include "ssh/connection.h"

namespace qb::session {

// get() is safe from any thread; everything else runs on the I/O thread.
class TunnelSlot {
 public:
  explicit TunnelSlot(boost::asio::any_io_executor io) : wake_(std::move(io)) {
    // The expiry is set once: changing it would cancel the other waiters.
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // The connection, or null while the tunnel is down.
  std::shared_ptr<ssh::Connection> get() const;
  // The tunnel is up with `connection`.
  void Up(std::shared_ptr<ssh::Connection> connection);
  // The tunnel is down, and is being dialled again.
  void Down();
  // The tunnel is down for good: nothing waits for it any more.
  void GiveUp();
  bool given_up() const { return given_up_.load(); }

  // The connection once the tunnel is up, waiting at most `limit` for it; null when it did not
  // come up within that or never will.
  boost::asio::awaitable<std::shared_ptr<ssh::Connection>> WaitUp(const Clock& clock, Duration limit);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ssh::Connection> connection_;
  std::atomic<bool> given_up_{false};
  // Cancelled whenever the slot changes, which wakes every waiter.
  boost::asio::steady_timer wake_;
};

}  // namespace qb::session
