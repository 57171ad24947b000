// The session's own guards, without a platform: what Start and Terminate do to each other.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/worker_threads.h"
#include "log/writer.h"
#include "session/session.h"
#include "support/process.h"

namespace qb::session {
namespace {

TEST(SessionPhaseTest, TerminationBeforeStartLeavesNothingToCreateOrDelete) {
  boost::asio::io_context io;
  WorkerThreads workers;
  auto log = std::make_shared<StringSink>();
  PlatformSettings settings;
  // Nothing listens there: a creation that went out would fail at once and say so.
  settings.server = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/api/v1";
  auto platform = NewPlatformClient(log, settings);
  ASSERT_TRUE(platform.ok());
  auto session = Session::New(platform.value(), CypressConfig{}, Duration(0), io.get_executor(), workers);

  std::vector<TerminationStep> steps;
  session->Terminate([&steps](TerminationStep step, const SessionId&) { steps.push_back(step); });
  const Result<> started = session->Start();
  EXPECT_TRUE(started.ok()) << started.error().text();
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(log->Text(), "");
  EXPECT_TRUE(workers.WaitAll(std::chrono::seconds(0))) << "no heartbeat started";
}

}  // namespace
}  // namespace qb::session
