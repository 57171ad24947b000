#include "launcher/runtime_stats.h"

#include "net/log_if_thrown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.h"
#include "log/format_size.h"
#include "log/process_log.h"
#include "os/process_stats.h"
#include "os/signals.h"

namespace qb {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> ReportOnSignal(std::function<std::vector<std::string>()> more) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer settle(executor, std::chrono::seconds(1));
  co_await settle.async_wait(kNoThrow);
  const auto signal_number = StatisticsSignal();
  if (!signal_number) co_return;  // a system without the signal never asks for a report
  co_await ReportEachSignal(*signal_number, [&more] {
    ProcessLog::Get().Printf("Received the second user-defined signal (SIGUSR2), live threads: %d, heap in use: %s",
                             LiveThreadCount(), FormatSize(HeapBytesInUse()));
    if (!more) return;
    for (const std::string& line : more()) ProcessLog::Get().Printf("%s", line);
  });
}

}  // namespace

asio::awaitable<void> ReportEachSignal(int signal_number, std::function<void()> report) {
  auto executor = co_await asio::this_coro::executor;
  // Signals that arrive during a report wait in the signal pipe and wake the next wait once;
  // whatever that wake-up queued beside it is dropped by leaving and joining the set again.
  // `keeper` holds the handler installed meanwhile (the last registration to go would restore
  // the default action, which ends the process) and is never waited on.
  asio::signal_set keeper(executor, signal_number);
  asio::signal_set signals(executor, signal_number);
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(kNoThrow);
    if (ec) co_return;
    report();
    boost::system::error_code ignored;
    signals.remove(signal_number, ignored);
    signals.add(signal_number, ignored);
  }
}

void RuntimeStats(asio::any_io_executor io, std::function<std::vector<std::string>()> more) {
  asio::co_spawn(io, ReportOnSignal(std::move(more)), net::LogIfThrown("runtime statistics report"));
}

}  // namespace qb
