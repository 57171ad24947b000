#include "bridge.h"

#include <chrono>
#include <random>

#include "common/texts.h"
#include "common/worker_threads.h"
#include "launcher/browser_args.h"
#include "launcher/failure_hints.h"
#include "launcher/runtime_stats.h"
#include "log/outside_text.h"
#include "log/process_log.h"
#include "net/io_thread.h"
#include "platform/platform_client.h"
#include "session/session.h"
#include "sigint_handler.h"

namespace qb {
namespace {

// How long an ending bridge waits for its blocking calls to return.
constexpr auto kShutdownLimit = std::chrono::seconds(5);

}  // namespace

Result<> cypressbridge(const BridgeSettings& s) {
  ProcessLog& log = ProcessLog::Get();
  std::mt19937_64 random(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  WriteStdout(Sprintf(texts::kSessionDuration, s.session_timeout));

  PlatformSettings platform_settings;
  platform_settings.server = s.server_base;
  platform_settings.verbose = s.verbose;
  platform_settings.proxy = s.upstreamproxy;
  if (s.apikey.empty()) {
    log.Fatalf(texts::kApikeyMissing);
  }
  SetIdentityHeaders(*platform_settings.headers, s.user, s.apikey);

  if (!IsProjectId(s.project_id)) return Error(texts::kInvalidProjectId);
  CypressConfig cypress;
  cypress.project_id = s.project_id;
  if (s.browser_args.empty()) {
    return Error(texts::kNoBrowserArgs);
  }
  log.Printf(texts::kBrowserArgsLine, s.browser_args);

  const int64_t new_proxy_port = 10000 + static_cast<int64_t>(std::uniform_int_distribution<int64_t>(0, 49999)(random));
  auto translated = TranslateBrowserArgs(s.browser_args, new_proxy_port, s.browser, s.cypress_version);
  if (!translated) {
    return Errorf(texts::kUnparsableBrowserArgs, translated.error());
  }
  const BrowserArgsResult& args = translated.value();
  cypress.cdp_port = ParsePortNumber(args.debugging_port).value_or(0);
  cypress.marionette_port = ParsePortNumber(args.marionette_port).value_or(0);
  const auto foxdriver = ParsePortNumber(args.foxdriver_port);
  if (!foxdriver) return Errorf(texts::kInvalidPortNumber, args.foxdriver_port);
  cypress.foxdriver_port = *foxdriver > 0 ? *foxdriver : *foxdriver + cypress.marionette_port;
  if (!args.proxy_port.empty()) {
    const auto local_proxy = ParsePortNumber(args.proxy_port);
    if (!local_proxy) return Errorf(texts::kInvalidPortNumber, args.proxy_port);
    cypress.local_proxy_port = *local_proxy;
  }
  cypress.satellite_proxy_port = new_proxy_port;
  cypress.browser = s.browser;
  cypress.browser_cli_args = args.new_args;

  // Declared first, ended last: the network thread outlives every thread and object that
  // posts to it.
  net::IoThread io;
  WorkerThreads workers;
  auto platform = NewPlatformClient(s.logwriter, platform_settings);
  if (!platform) return std::move(platform).error();
  platform.value()->logger.set_debug(s.verbose);
  platform.value()->logger.set_info(true);

  auto session = session::Session::New(
      std::move(platform).value(), cypress, s.session_timeout, io.executor(), workers,
      session::TunnelOptions{.redial = s.tunnel_redial, .keepalive_interval = s.keepalive_interval});
  RuntimeStats(io.executor(), [weak = std::weak_ptr(session)] {
    const auto alive = weak.lock();
    return alive ? alive->TunnelStatistics() : std::vector<std::string>{};
  });
  SignalDrivenRun run(std::move(session), workers);
  const session::RunEnd end = run.Run();
  // A worker may still wait on the platform in these two: no unwinding.
  if (end.how == session::RunEnd::How::kCreationFailed) Crashed(*end.error);
  if (end.how == session::RunEnd::How::kAbandoned) log.Fatalf("%s", end.line);

  // The session is closed. What it started ends now, before the last line, so that nothing
  // follows it: the heartbeat, an idle termination, and the tunnels with the network thread.
  workers.RequestStop();
  const bool workers_ended = workers.WaitAll(kShutdownLimit);
  io.Stop();
  if (end.how == session::RunEnd::How::kSessionFailed) {
    log.Fatalf("Ended the session, which cannot serve Cypress: %s", EscapeControls(end.error->text()));
  }
  WriteStdout(texts::kTerminated);
  if (!workers_ended) {
    log.Printf("A request to the platform is still unanswered; ending without waiting for it");
    ProcessLog::Exit(0);
  }
  return Ok();
}

void Crashed(const Error& err) {
  // The text may carry outside text: the base URI or the proxy of the settings file, a port from
  // the Firefox profile. Escaped, none of it can end the fatal line early.
  ProcessLog::Get().FatalWithHint(Sprintf(texts::kCrashed, EscapeControls(err.text())), HintFor(err));
}

}  // namespace qb
