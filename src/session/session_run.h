// The run of a session from its creation to its end, and what a termination request does at
// each moment of it.
//
// The first request starts the termination. A termination waits for a creation in progress as
// long as a creation may take, and for the DELETE as long as a deletion may take; a DELETE that
// got any answer has done its job. While the creation is still pending, a further request ends
// at once, without deleting; any other further request is ignored, so that the DELETE is not cut
// short. Whatever the order of requests and answers, the end reflects the creation's result.
//
// Threading: Run serves everything on the thread that calls it, through `control`, which the
// caller owns and runs nowhere else; RequestTermination and the session's own failure may come
// from any thread. The blocking steps run on workers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/worker_threads.h"
#include "session/session.h"

namespace qb::session {

// A platform may need a minute or two to start a remote browser before it answers the creation.
inline constexpr std::chrono::milliseconds kCreationAnswerLimit = std::chrono::seconds(120);
// Deleting stops the remote browser, which takes seconds; the rest covers a slow proxy's connect.
inline constexpr std::chrono::milliseconds kDeletionAnswerLimit = std::chrono::seconds(30);
// A further request this soon after the first is the same stop said twice (a terminal's interrupt
// reaches the whole process group, then Cypress stops its browser), not a wish to quit at once.
inline constexpr std::chrono::milliseconds kSameStopWindow = std::chrono::seconds(1);

struct RunLimits {
  std::chrono::milliseconds creation_answer = kCreationAnswerLimit;
  std::chrono::milliseconds deletion_answer = kDeletionAnswerLimit;
  std::chrono::milliseconds same_stop = kSameStopWindow;
};

// How a run ended.
struct RunEnd {
  enum class How {
    kClosed,          // a termination closed the session: status 0
    kCreationFailed,  // `error` is the creation's: the crash line, status 1
    kSessionFailed,   // the session ended itself with `error` and was deleted: a fatal line, status 1
    kAbandoned,       // `line` says why the bridge ends without closing the session: status 1
  };
  How how = How::kClosed;
  std::optional<Error> error;
  std::string line;
};

// What the run does to the session; Session's own operations, or a test's fakes.
struct SessionSteps {
  // Creates the session and starts it (blocks). `fail` ends the running session from any thread,
  // with the reason it cannot serve.
  std::function<Result<>(std::function<void(Error)> fail)> start;
  // Closes the session (blocks), telling each step as it begins.
  std::function<void(const TerminationObserver&)> terminate;
  // Whether the creation request is still unanswered; decides, at the moment it matters, whether
  // ending now could leave a session behind.
  std::function<bool()> still_creating;
};

class SessionRun {
 public:
  // `tell_user` says once what the bridge waits for and how to quit (standard error and log);
  // `termination_done` is called on `control` once the termination has closed the session; the
  // bounds follow `clock`, which outlives the run.
  SessionRun(boost::asio::io_context& control, SessionSteps steps, WorkerThreads& workers, RunLimits limits,
             std::function<void(std::string_view)> tell_user, std::function<void()> termination_done = {},
             const Clock& clock = Clock::Steady());
  ~SessionRun();
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  // A termination signal; from any thread.
  void RequestTermination(int signal_number);

  // Starts the creation on a worker and serves `control` until the run has ended.
  RunEnd Run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qb::session
