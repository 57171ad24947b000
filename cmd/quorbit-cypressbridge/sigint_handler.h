// The run of a bridge whose session is built, and its termination path, on main's thread.
//
// The signals are served by an event loop of their own, so no network work and no console
// output can hold them up. The first interrupt, termination or hang-up closes the session; what a
// further one does, and how long closing waits on the platform, is the session run's.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "common/worker_threads.h"
#include "os/signals.h"
#include "session/session.h"
#include "session/session_run.h"

namespace qb {

class SignalDrivenRun {
 public:
  // Subscribes to the termination signals at once: from here on they no longer end the process.
  SignalDrivenRun(const std::shared_ptr<session::Session>& session, WorkerThreads& workers);
  SignalDrivenRun(const SignalDrivenRun&) = delete;
  SignalDrivenRun& operator=(const SignalDrivenRun&) = delete;

  // Creates the session and serves the signals until the run has ended.
  session::RunEnd Run();

 private:
  void AwaitSignal();

  boost::asio::io_context control_{1};
  StopSignals signals_;
  session::SessionRun run_;
};

}  // namespace qb
