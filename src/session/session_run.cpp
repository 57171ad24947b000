#include "session/session_run.h"

#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/duration.h"
#include "common/texts.h"
#include "log/process_log.h"
#include "log/writer.h"

namespace qb::session {

namespace asio = boost::asio;

namespace {

Duration AsDuration(std::chrono::milliseconds limit) { return std::chrono::duration_cast<Duration>(limit); }

constexpr char kMayStayOpen[] = "it may stay open until the platform's own timeout";

}  // namespace

// Everything here runs on `control`, except the observer, which the termination's worker calls.
struct SessionRun::State {
  State(asio::io_context& c, SessionSteps s, WorkerThreads& w, RunLimits l, std::function<void(std::string_view)> tell,
        std::function<void()> done, const Clock& k)
      : control(c),
        steps(std::move(s)),
        workers(w),
        limits(l),
        tell_user(std::move(tell)),
        termination_done(std::move(done)),
        clock(k),
        same_stop_timer(k.MakeTimer(c.get_executor())),
        answer_timer(k.MakeTimer(c.get_executor())) {}

  void StartCreation() {
    workers.Start([this, &control = control](const StopToken&) {
      // The failure may come long after this worker ended: it reaches the run through `control`.
      Result<> result = steps.start([this, &control](Error cause) {
        asio::post(control, [this, cause = std::move(cause)]() mutable { OnSessionFailed(std::move(cause)); });
      });
      asio::post(control, [this, result = std::move(result)] { OnCreated(result); });
    });
  }

  void StartTermination() {
    terminating = true;
    terminating_since = clock.Now();
    workers.Start([this, &control = control](const StopToken&) {
      steps.terminate([this, &control](TerminationStep step, const SessionId& id) {
        {
          std::lock_guard lock(mu);
          current_step = step;
          session_id = id;
        }
        asio::post(control, [this, step] { OnStep(step); });
      });
      asio::post(control, [this] { OnTerminated(); });
    });
  }

  void OnCreated(const Result<>& result) {
    created = result;
    if (!result.ok()) return Finish({RunEnd::How::kCreationFailed, result.error(), {}});
    if (terminated) FinishClosed();
  }

  void OnSignal(int number) {
    if (end) return;
    if (!terminating) {
      WriteStdout(texts::kTerminating);
      StartTermination();
      return;
    }
    const TerminationStep step = Step();
    if (step == TerminationStep::kWaitingForCreation && clock.Now() - terminating_since >= limits.same_stop &&
        steps.still_creating()) {
      return Finish({RunEnd::How::kAbandoned,
                     {},
                     Sprintf("Signal %d while the platform is still creating the session: ending without deleting "
                             "it; %s",
                             number, kMayStayOpen)});
    }
    if (step == TerminationStep::kDeleting && !told_deleting) {
      told_deleting = true;
      tell_user(Sprintf("the session's deletion is sent; waiting for the platform's answer (at most %s)",
                        AsDuration(limits.deletion_answer)));
    }
    ProcessLog::Get().Printf("Signal %d ignored: the session is being closed", number);
  }

  void OnSessionFailed(Error cause) {
    // A termination that is already under way keeps its own end.
    if (end || terminating) return;
    failure = std::move(cause);
    StartTermination();
  }

  void OnStep(TerminationStep step) {
    ++step_number;
    same_stop_timer->Cancel();
    answer_timer->Cancel();
    // A timer that fired just before a newer step came must not act on the old one.
    const auto current = [this, n = step_number] { return step_number == n && !end; };
    if (step == TerminationStep::kWaitingForCreation) {
      same_stop_timer->ExpiresAfter(limits.same_stop);
      same_stop_timer->AsyncWait([this, current](boost::system::error_code ec) {
        if (ec || !current() || !steps.still_creating()) return;
        tell_user(
            Sprintf("waiting for the platform to finish creating the session, so that it can be deleted (at "
                    "most %s); interrupt again to quit at once",
                    AsDuration(limits.creation_answer)));
      });
      answer_timer->ExpiresAfter(limits.creation_answer);
      answer_timer->AsyncWait([this, current](boost::system::error_code ec) {
        if (ec || !current() || !steps.still_creating()) return;
        Finish({RunEnd::How::kAbandoned,
                {},
                Sprintf("Gave up closing the session: the platform did not answer its creation within %s; %s",
                        AsDuration(limits.creation_answer), kMayStayOpen)});
      });
    } else if (step == TerminationStep::kDeleting) {
      answer_timer->ExpiresAfter(limits.deletion_answer);
      answer_timer->AsyncWait([this, current](boost::system::error_code ec) {
        if (ec || !current()) return;
        SessionId id;
        {
          // Decided under the lock that the answer takes: an answered DELETE is never abandoned.
          std::lock_guard lock(mu);
          if (current_step != TerminationStep::kDeleting) return;
          id = session_id;
        }
        const std::string which = id.empty() ? "the session" : "session " + id.ForLog();
        Finish({RunEnd::How::kAbandoned,
                {},
                Sprintf("Gave up closing %s: the platform did not answer its deletion within %s; %s", which,
                        AsDuration(limits.deletion_answer), kMayStayOpen)});
      });
    }
  }

  void OnTerminated() {
    terminated = true;
    if (termination_done) termination_done();
    // The creation's own result comes first, whichever answer arrived first.
    if (created) FinishClosed();
  }

  void FinishClosed() {
    if (!created->ok()) return Finish({RunEnd::How::kCreationFailed, created->error(), {}});
    if (failure) return Finish({RunEnd::How::kSessionFailed, failure, {}});
    Finish({});
  }

  void Finish(RunEnd how) {
    if (end) return;
    end = std::move(how);
    same_stop_timer->Cancel();
    answer_timer->Cancel();
    control.stop();
  }

  TerminationStep Step() {
    std::lock_guard lock(mu);
    return current_step;
  }

  asio::io_context& control;
  const SessionSteps steps;
  WorkerThreads& workers;
  const RunLimits limits;
  const std::function<void(std::string_view)> tell_user;
  const std::function<void()> termination_done;
  const Clock& clock;
  const std::unique_ptr<Timer> same_stop_timer;
  const std::unique_ptr<Timer> answer_timer;

  std::optional<Result<>> created;
  std::optional<Error> failure;  // why the session ended itself
  bool terminating = false;
  bool terminated = false;
  bool told_deleting = false;
  Clock::TimePoint terminating_since;
  uint64_t step_number = 0;
  std::optional<RunEnd> end;

  std::mutex mu;  // guards what the termination's worker tells
  TerminationStep current_step = TerminationStep::kWaitingForCreation;
  SessionId session_id;
};

SessionRun::SessionRun(asio::io_context& control, SessionSteps steps, WorkerThreads& workers, RunLimits limits,
                       std::function<void(std::string_view)> tell_user, std::function<void()> termination_done,
                       const Clock& clock)
    : state_(std::make_unique<State>(control, std::move(steps), workers, limits, std::move(tell_user),
                                     std::move(termination_done), clock)) {}

SessionRun::~SessionRun() = default;

void SessionRun::RequestTermination(int signal_number) {
  asio::post(state_->control, [state = state_.get(), signal_number] { state->OnSignal(signal_number); });
}

RunEnd SessionRun::Run() {
  auto busy = asio::make_work_guard(state_->control);
  state_->StartCreation();
  state_->control.run();
  return state_->end.value_or(RunEnd{});
}

}  // namespace qb::session
