// One Cypress session on the platform: its creation, its heartbeat, its tunnels and its
// termination. The session owns its tunnels and its idle timer.
//
// Threading: Start and Terminate block on the platform, so they run on workers; both are safe
// from any thread, also at once. The tunnels and the idle timer run on the I/O thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/worker_threads.h"
#include "log/logger.h"
#include "platform/config.h"
#include "platform/platform_client.h"
#include "platform/session_id.h"
#include "session/devtools_guard.h"
#include "session/forward_tunnel.h"
#include "session/idle_timer.h"
#include "session/readiness.h"
#include "session/reverse_tunnel.h"
#include "tunnel/heap_release_after_closes.h"
#include "tunnel/read_buffers.h"
#include "tunnel/session_context.h"

namespace qb::session {

// The steps of a termination that wait on the platform, told to whoever bounds that wait.
enum class TerminationStep {
  kWaitingForCreation,  // a creation request is still unanswered
  kDeleting,            // the DELETE is sent and unanswered
  kClosingTunnels,      // the platform has answered; what is left takes a few seconds at most
};
// Hears each step as it begins, with the session's id once the creation has answered.
using TerminationObserver = std::function<void(TerminationStep, const SessionId& session_id)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `workers` carries the blocking calls (heartbeat, idle termination) and outlives the session;
  // `idle_timeout` ends a session whose proxy tunnel has had no new channel for that long (none
  // when not positive).
  // `tunnels` says how the tunnels ride out a failing network; `clock` is what every timer of the
  // session follows, and it outlives the session.
  static std::shared_ptr<Session> New(std::shared_ptr<const PlatformClient> platform, CypressConfig cypress,
                                      Duration idle_timeout, boost::asio::any_io_executor io, WorkerThreads& workers,
                                      TunnelOptions tunnels = {}, const Clock& clock = Clock::Steady());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the session on the platform, then starts the heartbeat and the tunnels; an error only
  // when the creation failed. Does nothing when termination came first. `fail` hears, on the I/O
  // thread, why a created session cannot serve Cypress; whoever hears it ends the session.
  Result<> Start(std::function<void(Error)> fail = {});
  // Whether the creation request is sent and not yet answered; safe from any thread.
  bool StillCreating();
  // Deletes the session, closes the tunnels' SSH connections and cancels the session context;
  // waits for a creation in progress, and does nothing when Start never began. `observe` hears
  // each step as it begins.
  void Terminate(const TerminationObserver& observe = {});

  // Each tunnel's drops and re-dials, for the statistics report, e.g. "CDP tunnel: 1 drops, 2
  // re-dials, up again 1 times"; safe from any thread.
  std::vector<std::string> TunnelStatistics() const;

 private:
  Session(std::shared_ptr<const PlatformClient> platform, CypressConfig cypress, Duration idle_timeout,
          boost::asio::any_io_executor io, WorkerThreads& workers, TunnelOptions tunnels, const Clock& clock);

  Result<> Create();
  void StartTunnels(std::function<void(Error)> fail);
  boost::asio::awaitable<void> RunProxyTunnel();
  // The termination itself, for a signal and for the idle timer alike.
  Result<> End(const TerminationObserver& observe);

  const std::shared_ptr<const PlatformClient> platform_;
  const Logger logger_;
  const CypressConfig cypress_;
  const ssh::ClientSettings login_;
  boost::asio::any_io_executor io_;
  WorkerThreads& workers_;
  const Clock& clock_;
  // Written by the creation before the heartbeat and the tunnels start; read without a lock after.
  SessionId id_;
  std::shared_ptr<tunnel::SessionContext> context_;
  // Shared by every tunnel: the pipes' large buffers, and the release of the heap after a wave
  // of closed channels on any tunnel.
  std::shared_ptr<tunnel::BulkBuffers> bulk_buffers_ = std::make_shared<tunnel::BulkBuffers>();
  std::shared_ptr<tunnel::HeapReleaseAfterCloses> heap_release_;
  const TunnelOptions tunnel_options_;
  std::atomic<bool> ending_{false};  // termination has begun: no tunnel is dialled again
  // Hears of a tunnel that is not dialled again although the session goes on.
  std::function<void(const TunnelDial&, const Error&)> tunnel_gave_up_;

  DevToolsGuard devtools_guard_;
  Readiness readiness_;
  IdleTimer idle_timer_;
  std::vector<std::unique_ptr<ForwardTunnel>> forward_tunnels_;
  std::unique_ptr<ReverseTunnel> reverse_tunnel_;  // none when Cypress has no proxy

  // kCancelled: terminated before Start began.
  enum class Phase { kNew, kCreating, kCreated, kCreationFailed, kCancelled };
  std::mutex mu_;  // guards phase_ and termination_waiting_
  std::condition_variable phase_changed_;
  Phase phase_ = Phase::kNew;
  bool termination_waiting_ = false;
};

}  // namespace qb::session
