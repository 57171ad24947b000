#include "sigint_handler.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "log/process_log.h"
#include "log/writer.h"

namespace qb {
namespace {

namespace asio = boost::asio;

// Closing the session makes blocking REST calls, so it runs on a thread of its own.
void Terminate(std::shared_ptr<CypressClient> client) {
  WriteStdout("\rTerminating cypress bridge.\n");
  (void)client->Close();
  WriteStdout("\rTerminated cypress bridge.\n");
  ProcessLog::Exit(0);
}

asio::awaitable<void> AwaitSignals(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<CypressClient> client) {
  bool terminating = false;
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (terminating) continue;
    terminating = true;
    std::thread(Terminate, client).detach();
  }
}

}  // namespace

void SetupSigIntHandler(std::shared_ptr<CypressClient> client, asio::any_io_executor io) {
  // Subscribed here, at once, so that from now on these signals no longer end the process.
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  asio::co_spawn(io, AwaitSignals(std::move(signals), std::move(client)), asio::detached);
}

}  // namespace qb
