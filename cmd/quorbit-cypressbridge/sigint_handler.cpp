#include "sigint_handler.h"

#include "log/process_log.h"
#include "log/writer.h"

namespace qb {
namespace {

session::SessionSteps StepsOf(const std::shared_ptr<session::Session>& session) {
  return {
      .start = [session](std::function<void(Error)> fail) { return session->Start(std::move(fail)); },
      .terminate = [session](const session::TerminationObserver& observe) { session->Terminate(observe); },
      .still_creating = [session] { return session->StillCreating(); },
  };
}

void TellUser(std::string_view note) {
  ProcessLog::Get().Printf("%s", note);
  WriteStderr(Sprintf("quorbit-cypressbridge: %s\n", note));
}

}  // namespace

SignalDrivenRun::SignalDrivenRun(const std::shared_ptr<session::Session>& session, WorkerThreads& workers)
    : signals_(control_), run_(control_, StepsOf(session), workers, session::RunLimits{}, TellUser, [this] {
        signals_.TerminationDone();
      }) {
  for (const auto& failure : signals_.failures()) {
    ProcessLog::Get().Printf("Cannot subscribe to signal %d: %s", failure.number, failure.reason);
  }
}

void SignalDrivenRun::AwaitSignal() {
  signals_.AsyncWait([this](int number) {
    run_.RequestTermination(number);
    AwaitSignal();
  });
}

session::RunEnd SignalDrivenRun::Run() {
  AwaitSignal();
  return run_.Run();
}

}  // namespace qb
