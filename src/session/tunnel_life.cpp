#include "session/tunnel_life.h"

#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/writer.h"
#include "net/log_if_thrown.h"
#include "session/keepalive.h"
#include "session/redial_backoff.h"

namespace qb::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Durations in the notes, in tenths of a second: "up again after 3.2s".
Duration Rounded(Duration d) {
  constexpr auto kStep = std::chrono::milliseconds(100);
  return kStep * ((d + kStep / 2) / kStep);
}

// A keepalive more often than this would flood the platform: a plain number in the settings
// counts nanoseconds.
constexpr Duration kShortestKeepaliveInterval = std::chrono::seconds(1);

// Said in the log and on standard error.
template <class... Args>
void Note(const Logger& logger, std::string_view format, const Args&... args) {
  const std::string text = Sprintf(format, args...);
  logger.Infof("%s", text);
  WriteStderr("quorbit-cypressbridge: " + text + "\n");
}

bool EndsForGood(const Error& failure) {
  return failure.kind() == ErrorKind::kAuthenticationRefused || failure.kind() == ErrorKind::kSessionGone;
}

}  // namespace

asio::awaitable<Result<>> RunTunnel(const TunnelSetup& setup, const TunnelRole& role, TunnelSlot& slot,
                                    TunnelCounts& counts, std::shared_ptr<tunnel::SessionContext> context) {
  const Logger& logger = setup.logger;
  const Clock& clock = setup.clock;
  const bool redial = setup.options.redial;
  const auto session_lives = [&] { return !setup.ending.load() && !context->done(); };
  // Waits out the back-off; false when the session ended meanwhile.
  const auto pause = [&](Duration delay) -> asio::awaitable<bool> {
    const auto slept = co_await (clock.Sleep(delay) || context->Wait());
    co_return slept.index() == 0 && std::get<0>(slept) && session_lives();
  };
  RedialBackoff backoff(std::random_device{}());
  bool first = true;
  bool ever_up = false;
  std::optional<Clock::TimePoint> down_since;  // since the tunnel went down

  for (;;) {
    // Not one conditional expression: GCC 12 mishandles the temporaries of a co_await inside one.
    std::optional<TunnelConnect> step;
    if (role.connect) {
      step.emplace(co_await role.connect());
    } else {
      step.emplace(co_await ConnectTunnel(setup, role.dial));
    }
    TunnelConnect& attempt = *step;
    if (first && role.first_outcome) role.first_outcome(attempt);
    if (!attempt.result) {
      const Error& cause = attempt.cause();
      const bool first_failure = first;
      first = false;
      if (redial && !session_lives()) {
        // Failed while the session ends: nothing to dial again, nothing to tell.
        slot.GiveUp();
        co_return std::move(attempt.result).error();
      }
      if (!redial || EndsForGood(attempt.result.error())) {
        slot.GiveUp();
        if (!ever_up) {
          ReportTunnelDown(logger, role.name, cause);
        } else {
          Note(logger, "%s tunnel is down: %s; not dialling again", role.name, cause);
        }
        if (EndsForGood(attempt.result.error()) && setup.gave_up) setup.gave_up(role.dial, attempt.result.error());
        if (attempt.result.error().kind() == ErrorKind::kAuthenticationRefused) co_return Ok();
        co_return std::move(attempt.result).error();
      }
      if (!down_since) down_since = clock.Now();
      const Duration delay = backoff.Next();
      logger.Infof("%s tunnel is down: %s; dialling again in %s", role.name, cause, delay);
      if (first_failure) {
        WriteStderr(Sprintf("quorbit-cypressbridge: the %s tunnel could not come up: %s\n", role.name, cause));
      }
      if (!co_await pause(delay)) co_return std::move(attempt.result).error();
      ++counts.redials;
      continue;
    }
    first = false;
    std::shared_ptr<ssh::Connection> connection = std::move(attempt.result).value();
    if (!session_lives()) {
      // Came up while the session ended: nobody will close it but us.
      (void)connection->Close();
      slot.GiveUp();
      co_return Ok();
    }
    if (down_since) {
      Note(logger, ever_up ? "%s tunnel is up again after %s" : "%s tunnel is up after %s", role.name,
           Rounded(clock.Now() - *down_since));
      ++counts.recoveries;
      down_since.reset();
    }
    ever_up = true;
    slot.Up(connection);
    if (const Duration interval = setup.options.keepalive_interval; interval > Duration(0)) {
      // The executor first: GCC 12 destroys the temporaries of a full expression holding a
      // co_await twice.
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::co_spawn(
          executor, KeepAlive(connection, clock, std::max(interval, kShortestKeepaliveInterval), logger, role.name),
          net::LogIfThrown("tunnel keepalive", [connection] { connection->Abandon(Error("the keepalive failed")); }));
    }
    const auto up_at = clock.Now();
    Result<> end = co_await role.serve(connection);
    // Ours to end (termination closed it) or not ours to dial again.
    if (!redial || connection->closed_locally() || !session_lives()) co_return end;
    slot.Down();
    ++counts.drops;
    down_since = clock.Now();
    if (clock.Now() - up_at >= RedialBackoff::kLongest) backoff.Reset();
    const Duration delay = backoff.Next();
    Note(logger, "%s tunnel is down: %s; dialling again in %s", role.name,
         end.ok() ? std::string("the connection ended") : end.error().text(), delay);
    if (!co_await pause(delay)) co_return end;
    ++counts.redials;
  }
}

}  // namespace qb::session
