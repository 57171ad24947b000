// When a session that cannot serve Cypress is given up, and when not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/clock.h"
#include "session/devtools_guard.h"

namespace qb::session {
namespace {

namespace asio = boost::asio;

TEST(DevToolsGuardTest, EndsTheSessionOnlyWhenItCannotServe) {
  const Error refusal(ErrorKind::kAuthenticationRefused, "ssh: unable to authenticate");
  const struct {
    std::string name;
    // What happens once the guard watches.
    std::function<void(DevToolsGuard&, tunnel::SessionContext&, ManualClock&)> then;
    std::vector<std::string> failures;
  } cases[] = {
      {"login refused",
       [&](DevToolsGuard& g, tunnel::SessionContext&, ManualClock&) { g.LoginRefused(refusal); },
       {"the platform refused the DevTools tunnel's login: ssh: unable to authenticate"}},
      {"never up",
       [](DevToolsGuard&, tunnel::SessionContext&, ManualClock& clock) { clock.Advance(kDevToolsUpLimit); },
       {"the DevTools tunnel has not come up within 1m0s of the session's creation"}},
      {"up just before the bound",
       [](DevToolsGuard& g, tunnel::SessionContext&, ManualClock& clock) {
         clock.Advance(kDevToolsUpLimit - std::chrono::nanoseconds(1));
         g.Up();
         clock.Advance(std::chrono::hours(1));
       },
       {}},
      {"up in time", [](DevToolsGuard& g, tunnel::SessionContext&, ManualClock&) { g.Up(); }, {}},
      {"refused after it was up",
       [&](DevToolsGuard& g, tunnel::SessionContext&, ManualClock&) {
         g.Up();
         g.LoginRefused(refusal);
       },
       {"the platform refused the DevTools tunnel's login: ssh: unable to authenticate"}},
      {"refused twice",
       [&](DevToolsGuard& g, tunnel::SessionContext&, ManualClock&) {
         g.LoginRefused(refusal);
         g.LoginRefused(refusal);
       },
       {"the platform refused the DevTools tunnel's login: ssh: unable to authenticate"}},
      {"terminated, then refused",
       [&](DevToolsGuard& g, tunnel::SessionContext& context, ManualClock&) {
         context.Cancel();
         g.LoginRefused(refusal);
       },
       {}},
      {"terminated before the bound",
       [](DevToolsGuard&, tunnel::SessionContext& context, ManualClock&) { context.Cancel(); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    asio::io_context io;
    auto context = tunnel::SessionContext::Create(io.get_executor());
    DevToolsGuard guard(io.get_executor(), kDevToolsUpLimit, clock);
    std::vector<std::string> failures;
    asio::co_spawn(io, guard.Watch(context, [&failures](const Error& cause) { failures.push_back(cause.text()); }),
                   asio::detached);
    // The watch has started once its bound waits on the clock.
    for (int i = 0; i < 1000 && clock.Waiters() == 0; ++i) io.poll_one();
    ASSERT_EQ(clock.Waiters(), 1u);
    asio::post(io, [&] { c.then(guard, *context, clock); });
    // Ends once the watch has: on its verdict, on Up, or on the cancelled context.
    io.run();
    EXPECT_EQ(failures, c.failures);
  }
}

}  // namespace
}  // namespace qb::session
