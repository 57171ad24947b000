// The run of a bridge whose session is built, and its termination path, on main's thread.
//
// The signals are served by an event loop of their own, so no network work and no console
// output can hold them up. The first interrupt, termination or hang-up closes the session and
// ends the run. Closing never waits for ever on the platform: a creation or a DELETE that stays
// unanswered for the answer limit is abandoned and the process ends with status 1; so does a
// further signal once such an answer is overdue. Any other further signal is ignored, so that
// the DELETE is not cut short.
#pragma once

#include <chrono>
#include <memory>

#include "common/error.h"
#include "common/worker_threads.h"
#include "session/session.h"

namespace qb {

class SessionRun {
 public:
  struct Limits {
    // How long a creation or a DELETE may stay unanswered once termination waits for it.
    std::chrono::milliseconds platform_answer = std::chrono::seconds(10);
    // From when on an unanswered request counts as stuck: a further signal then ends at once.
    std::chrono::milliseconds stuck_after = std::chrono::seconds(1);
  };

  // Subscribes to the termination signals at once: from here on they no longer end the process.
  SessionRun(std::shared_ptr<session::Session> session, WorkerThreads& workers, Limits limits);
  ~SessionRun();
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  // Creates the session (on a worker) and serves the signals until a signal's termination has
  // closed it: then nothing is returned, and the caller ends what is left and says
  // "Terminated". A failed creation returns its error.
  Result<> Run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qb
