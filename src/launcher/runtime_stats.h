// A diagnostic report on request: SIGUSR2 writes the live thread count and the heap in use to
// the process-wide log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qb {

// Subscribes after one second, then reports on signals for as long as the process lives; each
// report is followed by the lines of `more` (the tunnels' drops and re-dials), one log line each.
void RuntimeStats(boost::asio::any_io_executor io, std::function<std::vector<std::string>()> more = {});

// Subscribes to `signal_number` at once and calls `report` for its notifications, for as long
// as it runs: a signal that comes while a report is made gets one more report, and all others
// of a burst are dropped, so that a burst gives at most two reports.
boost::asio::awaitable<void> ReportEachSignal(int signal_number, std::function<void()> report);

}  // namespace qb
