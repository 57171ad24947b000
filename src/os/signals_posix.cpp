// Stop signals on POSIX systems: SIGINT, SIGTERM and SIGHUP (the terminal was closed).
#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "os/signals.h"

namespace qb {

struct StopSignals::State {
  explicit State(boost::asio::io_context& loop) : signals(loop) {}
  boost::asio::signal_set signals;
  std::vector<SubscriptionFailure> failures;
};

StopSignals::StopSignals(boost::asio::io_context& loop) : state_(std::make_unique<State>(loop)) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    state_->signals.add(number, ec);
    if (ec) state_->failures.push_back({number, ec.message()});
  }
}

StopSignals::~StopSignals() = default;

const std::vector<StopSignals::SubscriptionFailure>& StopSignals::failures() const { return state_->failures; }

void StopSignals::AsyncWait(std::function<void(int number)> handler) {
  state_->signals.async_wait([handler = std::move(handler)](boost::system::error_code ec, int number) {
    if (!ec) handler(number);
  });
}

// Nothing waits on the bridge here: the process ends when it chooses.
void StopSignals::TerminationDone() {}

std::optional<int> StatisticsSignal() { return SIGUSR2; }

}  // namespace qb
