#include "sigint_handler.h"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/duration.h"
#include "common/texts.h"
#include "log/process_log.h"
#include "log/writer.h"
#include "os/signals.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using session::Session;
using session::TerminationStep;

const char* Awaited(TerminationStep step) {
  return step == TerminationStep::kWaitingForCreation ? "the session's creation" : "the session's deletion";
}

}  // namespace

// Everything here runs on the thread inside Run, except what workers post to it.
struct SessionRun::State {
  State(std::shared_ptr<Session> s, WorkerThreads& w, Limits l)
      : session(std::move(s)), workers(w), limits(l), signals(control), stuck_note(control), answer_limit(control) {
    for (const auto& failure : signals.failures()) {
      ProcessLog::Get().Printf("Cannot subscribe to signal %d: %s", failure.number, failure.reason);
    }
  }

  void AwaitSignal() {
    signals.AsyncWait([this](int number) {
      OnSignal(number);
      AwaitSignal();
    });
  }

  void StartCreation() {
    workers.Start([this](StopToken) {
      Result<> created = session->Start();
      asio::post(control, [this, created = std::move(created)] { OnCreated(created); });
    });
  }

  void OnCreated(const Result<>& created) {
    if (created.ok()) return;
    outcome = created;
    control.stop();
  }

  void OnSignal(int number) {
    if (!terminating) {
      terminating = true;
      WriteStdout(texts::kTerminating);
      workers.Start([this](StopToken) {
        session->Terminate([this](TerminationStep step) { asio::post(control, [this, step] { OnStep(step); }); });
        asio::post(control, [this] { OnTerminated(); });
      });
      return;
    }
    if (waiting_on && Clock::now() - waiting_since >= limits.stuck_after) {
      ProcessLog::Get().Fatalf("Signal %d while %s is still unanswered: ending without closing the session", number,
                               Awaited(*waiting_on));
    }
    ProcessLog::Get().Printf("Signal %d ignored: the session is being closed", number);
  }

  void OnStep(TerminationStep step) {
    ++step_number;
    stuck_note.cancel();
    answer_limit.cancel();
    if (step == TerminationStep::kClosingTunnels) {
      waiting_on.reset();
      return;
    }
    waiting_on = step;
    waiting_since = Clock::now();
    // A timer that fired just before a newer step came must not act on the old one.
    const auto current = [this, n = step_number] { return step_number == n; };
    stuck_note.expires_after(limits.stuck_after);
    stuck_note.async_wait([step, current](boost::system::error_code ec) {
      if (!ec && current()) ProcessLog::Get().Printf("Still waiting for the platform to answer %s", Awaited(step));
    });
    answer_limit.expires_after(limits.platform_answer);
    answer_limit.async_wait([this, step, current](boost::system::error_code ec) {
      if (ec || !current()) return;
      ProcessLog::Get().Fatalf("Gave up closing the session: the platform did not answer %s within %s", Awaited(step),
                               DurationString(limits.platform_answer));
    });
  }

  void OnTerminated() {
    signals.TerminationDone();
    control.stop();
  }

  asio::io_context control{1};
  std::shared_ptr<Session> session;
  WorkerThreads& workers;
  const Limits limits;
  StopSignals signals;
  asio::steady_timer stuck_note;
  asio::steady_timer answer_limit;

  bool terminating = false;
  // What the platform owes an answer to, while termination waits for it.
  std::optional<TerminationStep> waiting_on;
  Clock::time_point waiting_since;
  uint64_t step_number = 0;
  Result<> outcome;
};

SessionRun::SessionRun(std::shared_ptr<Session> session, WorkerThreads& workers, Limits limits)
    : state_(std::make_unique<State>(std::move(session), workers, limits)) {}

SessionRun::~SessionRun() = default;

Result<> SessionRun::Run() {
  auto busy = asio::make_work_guard(state_->control);
  state_->AwaitSignal();
  state_->StartCreation();
  state_->control.run();
  return state_->outcome;
}

}  // namespace qb
