#include "session/session.h"

#include "net/log_if_thrown.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "common/texts.h"
#include "log/outside_text.h"
#include "session/heartbeat.h"
#include "session/tunnel_login.h"

namespace qb::session {

namespace asio = boost::asio;

namespace {

// A platform's error body in the log: enough to read, never a flood.
constexpr size_t kLoggedBodyBytes = 4096;

constexpr auto kHeartbeatInterval = std::chrono::seconds(10);

// What a tunnel whose flow failed leaves open.
void CloseConnection(const std::shared_ptr<ssh::Connection>& connection) {
  if (connection) (void)connection->Close();
}

}  // namespace

std::shared_ptr<Session> Session::New(std::shared_ptr<const PlatformClient> platform, CypressConfig cypress,
                                      Duration idle_timeout, asio::any_io_executor io, WorkerThreads& workers,
                                      TunnelOptions tunnels, const Clock& clock) {
  return std::shared_ptr<Session>(
      new Session(std::move(platform), std::move(cypress), idle_timeout, std::move(io), workers, tunnels, clock));
}

Session::Session(std::shared_ptr<const PlatformClient> platform, CypressConfig cypress, Duration idle_timeout,
                 asio::any_io_executor io, WorkerThreads& workers, TunnelOptions tunnels, const Clock& clock)
    : platform_(std::move(platform)),
      logger_(platform_->logger.Fork(texts::kSessionPrefix)),
      cypress_(std::move(cypress)),
      login_(TunnelLogin(platform_)),
      io_(std::move(io)),
      workers_(workers),
      clock_(clock),
      context_(tunnel::SessionContext::Create(io_)),
      heap_release_(std::make_shared<tunnel::HeapReleaseAfterCloses>(io_,
                                                                     [bulk = bulk_buffers_] {
                                                                       bulk->DropFree();
                                                                       ReleaseFreeHeapMemory();
                                                                     })),
      tunnel_options_(tunnels),
      devtools_guard_(io_, kDevToolsUpLimit, clock_),
      readiness_(logger_, id_, cypress_.local_proxy_port != 0, [this] { devtools_guard_.Up(); }),
      idle_timer_(logger_, io_, idle_timeout, clock_) {
  const TunnelSetup setup{logger_,       *platform_,      login_, id_,     readiness_,     bulk_buffers_,
                          heap_release_, tunnel_options_, clock_, ending_, tunnel_gave_up_};
  // A refused DevTools login leaves nothing to serve Cypress with: the guard ends the session.
  tunnel_gave_up_ = [this](const TunnelDial& tunnel, const Error& cause) {
    if (cause.kind() == ErrorKind::kAuthenticationRefused && tunnel.kind == kDevToolsTunnel.dial.kind) {
      devtools_guard_.LoginRefused(cause);
    }
  };
  const bool firefox = cypress_.browser.browser_type == "FIREFOX";
  for (const ForwardTunnelKind& kind : kForwardTunnels) {
    if (kind.firefox_only && !firefox) continue;
    forward_tunnels_.push_back(std::make_unique<ForwardTunnel>(kind, cypress_.*kind.port, setup, io_));
  }
  if (cypress_.local_proxy_port != 0) {
    reverse_tunnel_ = std::make_unique<ReverseTunnel>(cypress_.local_proxy_port, setup, idle_timer_, io_);
  }
}

Result<> Session::Start(std::function<void(Error)> fail) {
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kNew) return Ok();
    phase_ = Phase::kCreating;
  }
  Result<> created = Create();
  bool ending = false;
  {
    std::lock_guard lock(mu_);
    ending = termination_waiting_;
  }
  // A session that a termination waits to delete serves nothing: no heartbeat, no tunnel.
  if (created.ok() && !ending) {
    workers_.Start([self = shared_from_this()](StopToken stop) {
      SendHeartbeats(*self->platform_, self->id_, kHeartbeatInterval, self->clock_, std::move(stop));
    });
    StartTunnels(std::move(fail));
  }
  {
    std::lock_guard lock(mu_);
    phase_ = created.ok() ? Phase::kCreated : Phase::kCreationFailed;
  }
  phase_changed_.notify_all();
  return created;
}

Result<> Session::Create() {
  auto reply = platform_->CreateSession(cypress_);
  if (!reply) {
    return logger_.Errorf(texts::kCreateFailed, EscapeControls(reply.error().text())).WithKind(reply.error().kind());
  }
  if (reply->status_code != 200) {
    return logger_.Errorf(texts::kCreateRefused, OutsideText(reply->body, kLoggedBodyBytes))
        .WithHttpStatus(reply->status_code);
  }
  logger_.Infof(texts::kResponseType, EscapeControls(reply->status));
  // A reply that does not start with a JSON text leaves the id empty, and the session goes on.
  id_ = PlatformClient::CreatedSessionId(reply.value());
  logger_.Infof(texts::kNewSession, id_.ForLog());
  return Ok();
}

bool Session::StillCreating() {
  std::lock_guard lock(mu_);
  return phase_ == Phase::kCreating;
}

void Session::StartTunnels(std::function<void(Error)> fail) {
  // Each coroutine holds the session, and with it its tunnel. A tunnel reports through its log
  // lines and, when it gives up, through tunnel_gave_up_; its result is not used.
  if (fail) {
    asio::co_spawn(
        io_,
        [self = shared_from_this(), fail = std::move(fail)]() -> asio::awaitable<void> {
          co_await self->devtools_guard_.Watch(self->context_, fail);
        },
        net::LogIfThrown("DevTools guard"));
  }
  for (const auto& forward : forward_tunnels_) {
    asio::co_spawn(
        io_,
        [self = shared_from_this(), tunnel = forward.get()]() -> asio::awaitable<void> {
          (void)co_await tunnel->Run(self->context_);
        },
        net::LogIfThrown("forward tunnel", [self = shared_from_this(), tunnel = forward.get()] {
          CloseConnection(tunnel->connection());
        }));
  }
  if (reverse_tunnel_) {
    asio::co_spawn(
        io_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->RunProxyTunnel(); },
        net::LogIfThrown("proxy tunnel",
                         [self = shared_from_this()] { CloseConnection(self->reverse_tunnel_->connection()); }));
  }
}

asio::awaitable<void> Session::RunProxyTunnel() {
  if (idle_timer_.Start()) {
    asio::co_spawn(
        io_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          if (!co_await self->idle_timer_.RunOut()) co_return;
          // Termination makes blocking REST calls: off the I/O thread.
          self->workers_.Start([self](StopToken) { (void)self->End({}); });
        },
        net::LogIfThrown("idle timer"));
  }
  (void)co_await reverse_tunnel_->Run(context_);
}

std::vector<std::string> Session::TunnelStatistics() const {
  std::vector<std::string> lines;
  const auto add = [&lines](std::string_view name, const TunnelCounts& counts) {
    lines.push_back(Sprintf("%s tunnel: %d drops, %d re-dials, up again %d times", name, counts.drops.load(),
                            counts.redials.load(), counts.recoveries.load()));
  };
  for (const auto& forward : forward_tunnels_) add(forward->kind().name, forward->counts());
  if (reverse_tunnel_) add("proxy", reverse_tunnel_->counts());
  return lines;
}

void Session::Terminate(const TerminationObserver& observe) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kNew) {
      phase_ = Phase::kCancelled;
      return;
    }
  }
  if (auto err = End(observe); !err.ok()) platform_->logger.Infof(texts::kTerminationError, err.error());
}

Result<> Session::End(const TerminationObserver& observe) {
  const auto step = [this, &observe](TerminationStep s) {
    if (observe) observe(s, s == TerminationStep::kWaitingForCreation ? SessionId() : id_);
  };
  ending_ = true;
  logger_.Infof(texts::kTerminatingSession);
  step(TerminationStep::kWaitingForCreation);
  {
    std::unique_lock lock(mu_);
    termination_waiting_ = true;
    phase_changed_.wait(lock, [this] { return phase_ != Phase::kCreating; });
    if (phase_ == Phase::kCreationFailed) return Ok();  // nothing on the platform to delete
  }
  // The URL comes from the settings: it is logged as text, never used as a format.
  logger_.Infof("%s", platform_->SessionUrlForLog(id_));
  if (auto segment = id_.PathSegment(); !segment) return std::move(segment).error();
  step(TerminationStep::kDeleting);
  auto reply = platform_->DeleteSession(id_);
  step(TerminationStep::kClosingTunnels);
  if (reply) {
    logger_.Infof(texts::kTerminatedSession, EscapeControls(reply->status));
  } else {
    logger_.Infof(texts::kTerminateFailed, EscapeControls(reply.error().text()));
  }

  if (auto proxy = reverse_tunnel_ ? reverse_tunnel_->connection() : nullptr) {
    if (auto err = proxy->Close(); !err.ok()) {
      logger_.Infof(texts::kProxyCloseFailed, err.error());
    } else {
      logger_.Debugf(texts::kProxyClosed);
    }
  }
  (void)clock_.SleepFor(std::chrono::seconds(2), StopToken());
  for (const auto& forward : forward_tunnels_) {
    auto devtools = forward->kind().is_devtools ? forward->connection() : nullptr;
    if (!devtools) continue;
    if (auto err = devtools->Close(); !err.ok()) {
      logger_.Infof(texts::kDevToolsCloseFailed, err.error());
    } else {
      logger_.Debugf(texts::kDevToolsClosed);
    }
  }
  context_->Cancel();
  logger_.Infof(texts::kSessionFinished);
  return Ok();
}

}  // namespace qb::session
