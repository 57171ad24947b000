// What a run ends with for each order of termination requests, the creation's answer, the
// DELETE's answer and the session's own failure. A fake session holds each answer back until the
// test lets it go, so every order is made to happen rather than hoped for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/clock.h"
#include "common/worker_threads.h"
#include "session/session_run.h"

namespace qb::session {
namespace {

using How = RunEnd::How;

// Every wait of the test has this bound; none is expected to come near it.
constexpr auto kBound = std::chrono::seconds(30);

// A session whose platform answers when the test says so.
class FakeSession {
 public:
  // The creation's answer; the DELETE's answer.
  void AnswerCreation(Result<> result) {
    Set([&] { creation_ = std::move(result); });
  }
  void AnswerDeletion() {
    Set([&] { deletion_answered_ = true; });
  }
  // A termination that does not wait for the creation, as one that found it already failed.
  void TerminateWithoutWaiting() {
    Set([&] { terminate_waits_ = false; });
  }
  void Fail(Error cause) {
    std::function<void(Error)> fail;
    Wait([&] { return static_cast<bool>(fail_); });
    {
      std::lock_guard lock(mu_);
      fail = fail_;
    }
    fail(std::move(cause));
  }

  // Waits until the creation request is out; until the DELETE is out.
  bool CreationSent() {
    return Wait([&] { return creating_; });
  }
  bool DeletionSent() {
    return Wait([&] { return deleting_; });
  }
  bool Deleted() {
    std::lock_guard lock(mu_);
    return deletion_answered_ && deleting_;
  }

  // Lets everything still held go, so that the workers end.
  void ReleaseAll() {
    Set([&] {
      if (!creation_) creation_ = Ok();
      deletion_answered_ = true;
    });
  }

  SessionSteps Steps() {
    return {
        .start = [this](std::function<void(Error)> fail) { return Start(std::move(fail)); },
        .terminate = [this](const TerminationObserver& observe) { Terminate(observe); },
        .still_creating =
            [this] {
              std::lock_guard lock(mu_);
              return creating_ && !creation_;
            },
    };
  }

 private:
  Result<> Start(std::function<void(Error)> fail) {
    Set([&] { creating_ = true; });
    Wait([&] { return creation_.has_value(); });
    std::lock_guard lock(mu_);
    if (creation_->ok()) fail_ = std::move(fail);
    changed_.notify_all();
    return *creation_;
  }

  void Terminate(const TerminationObserver& observe) {
    observe(TerminationStep::kWaitingForCreation, SessionId());
    bool waits = true;
    {
      std::lock_guard lock(mu_);
      waits = terminate_waits_;
    }
    if (!waits) return;
    Wait([&] { return creation_.has_value(); });
    {
      std::lock_guard lock(mu_);
      if (!creation_->ok()) return;
    }
    observe(TerminationStep::kDeleting, SessionId("id-1"));
    Set([&] { deleting_ = true; });
    Wait([&] { return deletion_answered_; });
    observe(TerminationStep::kClosingTunnels, SessionId("id-1"));
  }

  template <class F>
  void Set(F change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    changed_.notify_all();
  }
  template <class F>
  bool Wait(F ready) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, ready);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Result<>> creation_;
  bool creating_ = false;
  bool deleting_ = false;
  bool deletion_answered_ = false;
  bool terminate_waits_ = true;
  std::function<void(Error)> fail_;
};

constexpr char kWaitingNote[] = "waiting for the platform to finish creating the session, so that it can be deleted";

// One run with its fake session; each case, and each row of a table, has its own.
class Rig {
 public:
  ~Rig() {
    session.ReleaseAll();
    EXPECT_TRUE(workers.WaitAll(kBound));
  }

  // Starts the run on a thread of its own; its bounds follow the rig's clock.
  void Start(std::function<void()> termination_done = {}) {
    run = std::make_unique<SessionRun>(
        control, session.Steps(), workers, RunLimits{},
        [this](std::string_view note) {
          {
            std::lock_guard lock(mu);
            notes.emplace_back(note);
          }
          noted.notify_all();
        },
        std::move(termination_done), clock);
    ended = std::async(std::launch::async, [this] { return run->Run(); });
  }

  // A run whose creation the platform answers at once.
  bool StartCreated() {
    session.AnswerCreation(Ok());
    Start();
    return session.CreationSent();
  }

  void Signal(int number) { run->RequestTermination(number); }

  // Once a termination waits for the creation, the first signal's window passes, and the user is
  // told how to quit.
  bool WaitingForCreation() {
    if (!clock.AwaitWaiters(2, kBound)) return false;  // the window and the creation's bound
    clock.Advance(kSameStopWindow);
    return Told(kWaitingNote);
  }

  // Everything the run has been handed so far has been served.
  bool Settled() {
    std::promise<void> served;
    boost::asio::post(control, [&served] { served.set_value(); });
    return served.get_future().wait_for(kBound) == std::future_status::ready;
  }

  // Lets the DELETE be answered once it is out, and takes the run's end.
  RunEnd DeleteThenEnd() {
    EXPECT_TRUE(session.DeletionSent());
    session.AnswerDeletion();
    return End();
  }

  RunEnd End() {
    if (ended.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      session.ReleaseAll();
    }
    return ended.get();
  }

  // Waits for a note to the user that contains `part`.
  bool Told(const std::string& part) {
    std::unique_lock lock(mu);
    return noted.wait_for(lock, kBound, [&] {
      for (const auto& note : notes) {
        if (note.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  ManualClock clock;
  FakeSession session;

 private:
  boost::asio::io_context control{1};
  WorkerThreads workers;
  std::unique_ptr<SessionRun> run;
  std::future<RunEnd> ended;
  std::mutex mu;
  std::condition_variable noted;
  std::vector<std::string> notes;
};

TEST(SessionRunTest, SignalAfterTheCreationDeletesAndCloses) {
  Rig rig;
  ASSERT_TRUE(rig.StartCreated());
  rig.Signal(2);
  EXPECT_EQ(rig.DeleteThenEnd().how, How::kClosed);
  EXPECT_TRUE(rig.session.Deleted());
}

TEST(SessionRunTest, SignalDuringTheCreationWaitsForItThenDeletes) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.session.CreationSent());
  rig.Signal(2);
  ASSERT_TRUE(rig.WaitingForCreation());
  EXPECT_TRUE(rig.Told("(at most 2m0s); interrupt again to quit at once"));
  rig.session.AnswerCreation(Ok());
  EXPECT_EQ(rig.DeleteThenEnd().how, How::kClosed);
  EXPECT_TRUE(rig.session.Deleted());
}

TEST(SessionRunTest, FailedCreationEndsWithItsErrorWhateverTheOrder) {
  const Error refused("client: cypresslogic: Unable to create Cypress session at quorbit2: busy");
  const struct {
    std::string name;
    bool signal;
    // The termination has ended, and the run has seen it, before the creation's failure comes.
    bool termination_first;
  } cases[] = {
      {"failure, no signal", false, false},
      {"signal, then failure", true, false},
      {"signal, termination ended, then failure", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeSession& fake = rig.session;
    if (c.termination_first) fake.TerminateWithoutWaiting();
    if (!c.signal) fake.AnswerCreation(refused);
    rig.Start([&fake, &refused, &c] {
      if (c.termination_first) fake.AnswerCreation(refused);
    });
    ASSERT_TRUE(fake.CreationSent());
    if (c.signal) {
      rig.Signal(15);
      if (!c.termination_first) {
        ASSERT_TRUE(rig.WaitingForCreation());
        fake.AnswerCreation(refused);
      }
    }
    const RunEnd end = rig.End();
    EXPECT_EQ(end.how, How::kCreationFailed);
    ASSERT_TRUE(end.error.has_value());
    EXPECT_EQ(end.error->text(), refused.text());
    EXPECT_FALSE(fake.Deleted());
  }
}

TEST(SessionRunTest, SecondSignalWhileTheCreationIsPendingEndsAtOnce) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.session.CreationSent());
  rig.Signal(2);
  ASSERT_TRUE(rig.WaitingForCreation());
  rig.Signal(2);
  const RunEnd end = rig.End();
  EXPECT_EQ(end.how, How::kAbandoned);
  EXPECT_EQ(end.line,
            "Signal 2 while the platform is still creating the session: ending without deleting it; it may stay open "
            "until the platform's own timeout");
}

TEST(SessionRunTest, SecondSignalRightAfterTheFirstIsTheSameStop) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.session.CreationSent());
  rig.Signal(2);
  ASSERT_TRUE(rig.clock.AwaitWaiters(2, kBound));
  rig.clock.Advance(kSameStopWindow - std::chrono::nanoseconds(1));
  rig.Signal(15);
  rig.session.AnswerCreation(Ok());
  EXPECT_EQ(rig.DeleteThenEnd().how, How::kClosed);
  EXPECT_TRUE(rig.session.Deleted());
}

TEST(SessionRunTest, SignalDuringTheDeletionWaitsForItsAnswer) {
  Rig rig;
  ASSERT_TRUE(rig.StartCreated());
  rig.Signal(2);
  ASSERT_TRUE(rig.session.DeletionSent());
  rig.Signal(2);
  ASSERT_TRUE(rig.Told("the session's deletion is sent; waiting for the platform's answer (at most 30s)"));
  rig.session.AnswerDeletion();
  EXPECT_EQ(rig.End().how, How::kClosed);
  EXPECT_TRUE(rig.session.Deleted());
}

TEST(SessionRunTest, UnansweredRequestsEndTheRunAtTheirBound) {
  const struct {
    std::string name;
    bool created;
    std::string line;
  } cases[] = {
      {"creation", false,
       "Gave up closing the session: the platform did not answer its creation within 2m0s; it may stay open until "
       "the platform's own timeout"},
      {"deletion", true,
       "Gave up closing session id-1: the platform did not answer its deletion within 30s; it may stay open until "
       "the platform's own timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.created) rig.session.AnswerCreation(Ok());
    rig.Start();
    ASSERT_TRUE(rig.session.CreationSent());
    rig.Signal(2);
    if (c.created) {
      ASSERT_TRUE(rig.session.DeletionSent());
      ASSERT_TRUE(rig.Settled());
      rig.clock.Advance(kDeletionAnswerLimit);
    } else {
      ASSERT_TRUE(rig.WaitingForCreation());
      rig.clock.Advance(kCreationAnswerLimit - kSameStopWindow);
    }
    const RunEnd end = rig.End();
    EXPECT_EQ(end.how, How::kAbandoned);
    EXPECT_EQ(end.line, c.line);
  }
}

TEST(SessionRunTest, SessionThatCannotServeIsDeletedAndEndsWithItsReason) {
  Rig rig;
  ASSERT_TRUE(rig.StartCreated());
  rig.session.Fail(Error("the DevTools tunnel has not come up within 1m0s of the session's creation"));
  const RunEnd end = rig.DeleteThenEnd();
  EXPECT_EQ(end.how, How::kSessionFailed);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->text(), "the DevTools tunnel has not come up within 1m0s of the session's creation");
  EXPECT_TRUE(rig.session.Deleted());
}

TEST(SessionRunTest, FailureDuringASignalsTerminationKeepsTheSignalsEnd) {
  Rig rig;
  ASSERT_TRUE(rig.StartCreated());
  rig.Signal(2);
  ASSERT_TRUE(rig.session.DeletionSent());
  rig.session.Fail(Error("the platform refused the DevTools tunnel's login: ssh: unable to authenticate"));
  EXPECT_EQ(rig.DeleteThenEnd().how, How::kClosed);
}

}  // namespace
}  // namespace qb::session
