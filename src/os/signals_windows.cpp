// Stop requests on a Windows console, through the console's control handler. Windows calls the
// handler on a thread of its own; for the console closing, log-off and shut-down it ends the
// process as soon as the handler returns (or after a few seconds regardless), so the handler
// holds on until the session is closed.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "os/signals.h"

namespace qb {

struct StopSignals::State {
  explicit State(boost::asio::io_context& l) : loop(l) {}

  // On the loop's thread.
  void Deliver(int number) {
    if (waiting) return std::exchange(waiting, {})(number);
    pending.push_back(number);
  }

  boost::asio::io_context& loop;
  std::vector<SubscriptionFailure> failures;
  std::deque<int> pending;
  std::function<void(int)> waiting;
  bool done = false;  // under handler_mutex
};

namespace {

// The system knows one handler function for the whole process: it finds the subscriber here.
std::mutex handler_mutex;
std::condition_variable handler_released;
StopSignals::State* subscriber = nullptr;

// Longer than Windows waits for any console handler: the system ends the process first.
constexpr auto kHoldLimit = std::chrono::seconds(30);

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int number = SIGTERM;
  bool hold = true;
  switch (event) {
    case CTRL_C_EVENT: number = SIGINT, hold = false; break;
    case CTRL_BREAK_EVENT: number = SIGBREAK, hold = false; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  std::unique_lock lock(handler_mutex);
  StopSignals::State* const state = subscriber;
  if (!state) return FALSE;
  boost::asio::post(state->loop, [state, number] { state->Deliver(number); });
  if (hold) {
    handler_released.wait_for(lock, kHoldLimit, [state] { return subscriber != state || state->done; });
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(boost::asio::io_context& loop) : state_(std::make_unique<State>(loop)) {
  std::lock_guard lock(handler_mutex);
  subscriber = state_.get();
  // A process started in a group of its own begins with Ctrl-C switched off: it is an interrupt here.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    state_->failures.push_back({SIGINT, "SetConsoleCtrlHandler failed with error " + std::to_string(GetLastError())});
  }
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(handler_mutex);
  subscriber = nullptr;
  handler_released.notify_all();
}

const std::vector<StopSignals::SubscriptionFailure>& StopSignals::failures() const { return state_->failures; }

void StopSignals::AsyncWait(std::function<void(int number)> handler) {
  boost::asio::post(state_->loop, [state = state_.get(), handler = std::move(handler)]() mutable {
    if (state->pending.empty()) {
      state->waiting = std::move(handler);
      return;
    }
    const int number = state->pending.front();
    state->pending.pop_front();
    handler(number);
  });
}

void StopSignals::TerminationDone() {
  std::lock_guard lock(handler_mutex);
  state_->done = true;
  handler_released.notify_all();
}

std::optional<int> StatisticsSignal() { return std::nullopt; }

}  // namespace qb
