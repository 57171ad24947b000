// Ends a session that cannot serve Cypress: its DevTools tunnel's login was refused, or the
// tunnel has not come up within a minute of the session's creation. Cypress would otherwise wait
// on a port that never works while heartbeats keep the session alive.
//
// Threading: the I/O thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "tunnel/session_context.h"

namespace qb::session {

// Counted from when the creation was answered: a platform that created the session has its
// browser up, and the tunnel's dial, SSH handshake and login take seconds.
inline constexpr std::chrono::milliseconds kDevToolsUpLimit = std::chrono::seconds(60);

class DevToolsGuard {
 public:
  DevToolsGuard(const boost::asio::any_io_executor& io, std::chrono::milliseconds limit, const Clock& clock)
      : limit_(limit), timer_(clock.MakeTimer(io)) {}

  // Runs from the creation's answer until the tunnel is up, the session has failed or `context`
  // is cancelled; `fail` hears why the session cannot serve, at most once.
  boost::asio::awaitable<void> Watch(std::shared_ptr<tunnel::SessionContext> context, std::function<void(Error)> fail);

  // The DevTools tunnel serves its port: the bound no longer applies.
  void Up();
  // The platform refused the DevTools tunnel's login, at the first dial or a later one: no
  // further dial can do better.
  void LoginRefused(const Error& cause);

 private:
  void Fail(Error cause);

  const std::chrono::milliseconds limit_;
  const std::unique_ptr<Timer> timer_;
  std::shared_ptr<tunnel::SessionContext> context_;
  std::function<void(Error)> fail_;
  bool up_ = false;
  bool failed_ = false;
};

}  // namespace qb::session
