// The statistics report's signal handling, driven signal by signal: every signal is raised on
// this thread, so that its handler has run before the I/O is polled.
#include <signal.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "launcher/runtime_stats.h"

namespace qb {
namespace {

// Runs what is ready, including the signals waiting in the pipe, until nothing is left.
void RunReady(boost::asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

void Raise(int times) {
  for (int i = 0; i < times; ++i) ::raise(SIGUSR2);
}

TEST(RuntimeStatsTest, BurstGivesAtMostTwoReports) {
  boost::asio::io_context io;
  int reports = 0;
  int burst_during_report = 0;
  boost::asio::co_spawn(io,
                        ReportEachSignal(SIGUSR2,
                                         [&] {
                                           ++reports;
                                           Raise(burst_during_report);
                                           burst_during_report = 0;
                                         }),
                        boost::asio::detached);
  RunReady(io);  // subscribed

  const struct {
    int before;  // raised while nothing is reported
    int during;  // raised during the first report
    int reports;
  } cases[] = {{1, 0, 1}, {50, 0, 1}, {1, 1, 2}, {1, 50, 2}, {50, 50, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.during));
    reports = 0;
    burst_during_report = c.during;
    Raise(c.before);
    RunReady(io);
    EXPECT_EQ(reports, c.reports);
  }
  io.stop();
}

}  // namespace
}  // namespace qb
