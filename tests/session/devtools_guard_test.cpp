// When a session that cannot serve Cypress is given up, and when not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "session/devtools_guard.h"

namespace qb::session {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

TEST(DevToolsGuardTest, EndsTheSessionOnlyWhenItCannotServe) {
  const Error refusal(ErrorKind::kAuthenticationRefused, "ssh: unable to authenticate");
  const struct {
    std::string name;
    milliseconds limit;
    // What happens once the guard watches.
    std::function<void(DevToolsGuard&, tunnel::SessionContext&)> then;
    std::vector<std::string> failures;
  } cases[] = {
      {"login refused",
       std::chrono::hours(1),
       [&](DevToolsGuard& g, tunnel::SessionContext&) { g.LoginRefused(refusal); },
       {"the platform refused the DevTools tunnel's login: ssh: unable to authenticate"}},
      {"never up",
       milliseconds(1),
       [](DevToolsGuard&, tunnel::SessionContext&) {},
       {"the DevTools tunnel has not come up within 1ms of the session's creation"}},
      {"up in time", std::chrono::hours(1), [](DevToolsGuard& g, tunnel::SessionContext&) { g.Up(); }, {}},
      {"refused after it was up",
       std::chrono::hours(1),
       [&](DevToolsGuard& g, tunnel::SessionContext&) {
         g.Up();
         g.LoginRefused(refusal);
       },
       {"the platform refused the DevTools tunnel's login: ssh: unable to authenticate"}},
      {"refused twice",
       std::chrono::hours(1),
       [&](DevToolsGuard& g, tunnel::SessionContext&) {
         g.LoginRefused(refusal);
         g.LoginRefused(refusal);
       },
       {"the platform refused the DevTools tunnel's login: ssh: unable to authenticate"}},
      {"terminated, then refused",
       std::chrono::hours(1),
       [&](DevToolsGuard& g, tunnel::SessionContext& context) {
         context.Cancel();
         g.LoginRefused(refusal);
       },
       {}},
      {"terminated before the bound",
       std::chrono::hours(1),
       [](DevToolsGuard&, tunnel::SessionContext& context) { context.Cancel(); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto context = tunnel::SessionContext::Create(io.get_executor());
    DevToolsGuard guard(io.get_executor(), c.limit);
    std::vector<std::string> failures;
    asio::co_spawn(io, guard.Watch(context, [&failures](const Error& cause) { failures.push_back(cause.text()); }),
                   asio::detached);
    asio::post(io, [&] { c.then(guard, *context); });
    // Ends once the watch has: on its verdict, on Up, or on the cancelled context.
    io.run();
    EXPECT_EQ(failures, c.failures);
  }
}

}  // namespace
}  // namespace qb::session
