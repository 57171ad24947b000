// The signals that end a running bridge, and the one that asks for a statistics report.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qb {

// The requests to stop the process: interrupt, termination and hang-up on POSIX systems; on a
// Windows console Ctrl-C and Ctrl-Break (interrupt) and the console closing, log-off and
// shut-down (termination). Windows ends the process soon after a termination's handler returns,
// so there the handler holds the process until TerminationDone.
class StopSignals {
 public:
  struct SubscriptionFailure {
    int number;
    std::string reason;
  };

  // Subscribes at once: from here on the requests no longer end the process by their default
  // action. A request is queued on `loop` until AsyncWait takes it.
  explicit StopSignals(boost::asio::io_context& loop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The requests that could not be subscribed to; they keep their default action.
  const std::vector<SubscriptionFailure>& failures() const;

  // Calls `handler` on `loop` with the next request's signal number.
  void AsyncWait(std::function<void(int number)> handler);

  // The session is closed: a system that waits for it before ending the process may go on.
  void TerminationDone();

  struct State;  // the system side's own

 private:
  std::unique_ptr<State> state_;
};

// The signal that asks for the statistics report; none on Windows, which has no such signal.
std::optional<int> StatisticsSignal();

}  // namespace qb
