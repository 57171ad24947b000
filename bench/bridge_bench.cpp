// Measures the whole bridge, launched as Cypress launches Chrome, against the platform emulator,
// next to OpenSSH's forwards and the same client without any tunnel:
//
//   CDP-like forward  bridge:  client -> bridge's debugging port -> WebSocket+SSH -> emulator -> target
//                     openssh: client -> ssh -L -> sshd -> target
//   reverse (proxy)   bridge:  client -> emulator's proxy port -> forwarded-tcpip -> bridge -> target
//                     openssh: client -> sshd (ssh -R) -> ssh -> target
//   direct:           client -> target
//
// With --delay-ms the wide-area rows run besides: a delay relay (delay_relay.h) between the bridge
// and the emulator (the bridge's base URI points at it, so its REST calls and tunnels cross it)
// and one between ssh and sshd. Direct crosses no relay: it stays a loopback reference.
//
// The target is one local port whose first byte picks a sink, an echo, a hashing duplex or an
// idle holder (bench_support.h), so that one bridge serves every load. Client CPU time and
// memory come from /proc of the bridge or ssh process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "delay_relay.h"
#include "support/bridge.h"
#include "support/emulator.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

extern char** environ;

namespace {

using namespace qb::bench;
namespace test = qb::test;
using namespace std::chrono_literals;

// A failure unwinds to main, so that every child process and temp dir is cleaned up.
[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// --- What /proc says about a process. ---

// User and system time of all the process's threads, from its CPU clock.
double ProcessCpuSeconds(pid_t pid) {
  clockid_t clock{};
  if (clock_getcpuclockid(pid, &clock) != 0) Fail("no CPU clock for process " + std::to_string(pid));
  return Seconds(clock);
}

// A "Vm...:" figure of /proc/<pid>/status in KiB, e.g. "VmRSS:" or "VmHWM:".
double StatusKiB(pid_t pid, const std::string& field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  Fail("no " + field + " for process " + std::to_string(pid));
}

double ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

// Voluntary context switches of all the process's threads so far: how often it waited.
double VoluntarySwitches(pid_t pid) {
  const std::string field = "voluntary_ctxt_switches:";
  double sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream status(ReadFile(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) sum += std::stod(line.substr(field.size()));
    }
  }
  return sum;
}

// The system calls that carry a tunnel's bytes or wait for them, counted one by one beside the
// total, so that a change in the total can be traced to its kind. Kinds this kernel cannot trace
// are left out.
const std::vector<std::string>& SyscallKinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> present;
    for (const char* kind :
         {"read",       "write",       "readv",     "writev", "recvfrom", "sendto",   "recvmsg",         "sendmsg",
          "epoll_wait", "epoll_pwait", "epoll_ctl", "poll",   "ppoll",    "pselect6", "timerfd_settime", "futex",
          "ioctl",      "madvise",     "mmap",      "munmap", "brk"}) {
      if (std::filesystem::exists(std::string("/sys/kernel/tracing/events/syscalls/sys_enter_") + kind)) {
        present.push_back(kind);
      }
    }
    return present;
  }();
  return kinds;
}

struct SyscallCounts {
  double total = -1;                      // -1 when not counted
  std::map<std::string, double> by_kind;  // of SyscallKinds()
};

// System calls a process (all its threads) makes from now until Stop, counted by `perf stat` on
// the syscall entry tracepoints; a total of -1 where perf cannot count them.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid) : out_(dir_.path() + "/perf.txt") {
    if (pid == 0) return;
    std::string pid_text = std::to_string(pid);
    std::vector<std::string> args = {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter"};
    for (const std::string& kind : SyscallKinds()) args.insert(args.end(), {"-e", "syscalls:sys_enter_" + kind});
    args.insert(args.end(), {"-p", pid_text, "-o", out_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&perf_, "perf", nullptr, nullptr, argv.data(), environ) != 0) perf_ = 0;
    // perf attaches to every thread before it counts.
    if (perf_) std::this_thread::sleep_for(300ms);
  }
  ~SyscallCount() { (void)Stop(); }

  SyscallCounts Stop() {
    SyscallCounts counts;
    if (perf_ == 0) return counts;
    kill(perf_, SIGINT);
    int status = 0;
    waitpid(perf_, &status, 0);
    perf_ = 0;
    std::istringstream text(ReadFile(out_));
    for (std::string line; std::getline(text, line);) {
      const size_t comma = line.find(',');
      if (comma == 0 || comma == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      const double count = std::stod(line.substr(0, comma));
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
        counts.total = count;
      } else if (const size_t at = line.find("syscalls:sys_enter_"); at != std::string::npos) {
        const std::string rest = line.substr(at + std::strlen("syscalls:sys_enter_"));
        counts.by_kind[rest.substr(0, rest.find(','))] = count;
      }
    }
    return counts;
  }

 private:
  test::TempDir dir_;
  std::string out_;
  pid_t perf_ = 0;
};

// CPU time the whole machine spent busy so far (every process and the kernel's interrupt work),
// from the first line of /proc/stat: user, nice, system, irq, softirq and steal.
double MachineBusySeconds() {
  std::istringstream stat(ReadFile("/proc/stat"));
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu") {
    Fail("cannot read /proc/stat");
  }
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts the process's peak resident size (VmHWM) afresh from its present size.
void ResetPeakResident(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool reset = fd >= 0 && write(fd, "5", 1) == 1;
  if (fd >= 0) close(fd);
  if (!reset) Fail("cannot reset the peak resident size of process " + std::to_string(pid));
}

// --- The three ways through. ---

struct Path {
  std::string name;
  int forward_port = 0;  // where the client connects for the CDP-like forward
  int reverse_port = 0;  // where the remote side connects for the reverse tunnel
  pid_t client_pid = 0;  // the process that carries the tunnels; 0 for direct
};

constexpr const char* kProjectId = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

// The settings of a launch against the platform at `base_uri`, at the normal (info) log level.
std::string SessionSettings(const std::string& base_uri) {
  return std::string("quorbit-apikey: ") + test::Emulator::kApiKey + "\nquorbit-user: me@example.com\n" +
         "quorbit-project: " + kProjectId + "\nquorbit-baseuri: " + base_uri + "\n";
}

// How a bridge session meets its platform.
struct PlatformOptions {
  std::string name = "bridge";  // the path's name in the table
  int frame_bytes = 0;          // the largest WebSocket frame the emulator writes; 0: one per message
  int late_close_ms = 0;        // how late the emulator answers each channel's close
  // When positive, the bridge reaches the emulator through a delay relay of that much each way.
  std::chrono::milliseconds delay = 0ms;
  // When given, the emulator serves HTTPS and wss with this authority's certificate for
  // "localhost", and the bridge trusts the authority, as it meets the real platform.
  const test::TestPki* tls = nullptr;
};

// The emulator without a browser, its CDP channels reaching `target`, and the bridge launched as
// Cypress launches Chrome with its proxy at `target` too. The bridge's console is taken in on a
// thread of its own, so that its lines never block it.
class BridgeSession {
 public:
  BridgeSession(int target, const PlatformOptions& options)
      : name_(options.name),
        emulator_(EmulatorArgs(target, options)),
        relay_(RelayTo(emulator_, options.delay)),
        cdp_port_(test::FreePort()),
        bridge_(SessionSettings(BaseUri(emulator_, relay_.get(), options.tls != nullptr)),
                test::CypressChromeArgs(cdp_port_, target, "/tmp/cy/run-4242"), BridgeEnvironment(options)) {
    if (!bridge_.WaitForLog("Proxy-CDP: ")) Fail("the bridge's CDP tunnel did not come up:\n" + bridge_.Log());
    proxy_port_ = test::ProxyPortOf(emulator_);
    pid_ = bridge_.process().pid();
    drain_ = std::thread([this] {
      while (!stop_draining_.load()) bridge_.process().WaitForOutput("\x01 never printed \x01", 100ms);
    });
  }
  ~BridgeSession() {
    if (!stopped_) (void)Stop();
  }

  Path path() const { return {name_, cdp_port_, proxy_port_, pid_}; }
  const DelayRelay* relay() const { return relay_.get(); }

  static std::unique_ptr<DelayRelay> RelayTo(const test::Emulator& emulator, std::chrono::milliseconds delay) {
    if (delay <= 0ms) return nullptr;
    const std::string& listen = emulator.listen();
    return std::make_unique<DelayRelay>(std::stoi(listen.substr(listen.rfind(':') + 1)), delay);
  }

  // The emulator's base URI, or the same through the relay; with TLS its host is the name the
  // certificate carries.
  static std::string BaseUri(const test::Emulator& emulator, const DelayRelay* relay, bool tls) {
    std::string uri = emulator.url();
    const std::string& listen = emulator.listen();
    const size_t at = uri.find(listen);
    if (at == std::string::npos) Fail("the emulator's URI " + uri + " does not name its listener");
    const std::string port = relay ? std::to_string(relay->port()) : listen.substr(listen.rfind(':') + 1);
    return uri.replace(at, listen.size(), (tls ? "localhost:" : "127.0.0.1:") + port);
  }

  static std::vector<std::string> EmulatorArgs(int target, const PlatformOptions& options) {
    std::vector<std::string> args = {"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(target)};
    if (options.frame_bytes > 0) args.insert(args.end(), {"-ws-frame-bytes", std::to_string(options.frame_bytes)});
    if (options.late_close_ms > 0) {
      args.insert(args.end(), {"-channel-close-delay-ms", std::to_string(options.late_close_ms)});
    }
    if (options.tls) {
      // The driver's own calls to the emulator's admin side stay plain.
      args.insert(args.end(), {"-tls-cert", options.tls->Path("server.pem"), "-tls-key",
                               options.tls->Path("server.key"), "-admin-listen", "127.0.0.1:0"});
    }
    return args;
  }

  static std::map<std::string, std::string> BridgeEnvironment(const PlatformOptions& options) {
    if (!options.tls) return {};
    return {{"SSL_CERT_FILE", options.tls->Path("ca.pem")}};
  }

  // Interrupts the bridge as Cypress does; the text of what went wrong, or empty.
  std::string Stop() {
    stopped_ = true;
    stop_draining_ = true;
    if (drain_.joinable()) drain_.join();
    bridge_.process().Signal(SIGINT);
    const auto result = bridge_.process().Wait(60s);
    if (result.timed_out) return "the bridge did not end within a minute of SIGINT";
    if (result.exit_status != 0) {
      return "the bridge ended with status " + std::to_string(result.exit_status) + ", signal " +
             std::to_string(result.signal) + ":\n" + result.err;
    }
    if (result.err.find("Sanitizer") != std::string::npos) return "sanitizer report:\n" + result.err;
    return {};
  }

 private:
  std::string name_;
  test::Emulator emulator_;
  std::unique_ptr<DelayRelay> relay_;
  int cdp_port_;
  test::Bridge bridge_;
  int proxy_port_ = 0;
  pid_t pid_ = 0;
  std::atomic<bool> stop_draining_{false};
  bool stopped_ = false;
  std::thread drain_;
};

struct OpensshSetup {
  int sshd_port = 0;
  std::string key;
  std::string work_dir;
};

// One ssh process with a local forward (-L) and a remote one (-R) to `target`.
class OpensshForwards {
 public:
  // `delay`: when positive, ssh reaches sshd through a delay relay of that much each way.
  OpensshForwards(const OpensshSetup& setup, const std::string& cipher, int target,
                  std::chrono::milliseconds delay = 0ms)
      : relay_(delay > 0ms ? std::make_unique<DelayRelay>(setup.sshd_port, delay) : nullptr),
        forward_port_(test::FreePort()),
        reverse_port_(test::FreePort()),
        log_(setup.work_dir + (delay > 0ms ? "/ssh-bridge-bench-wide.log" : "/ssh-bridge-bench.log")) {
    const std::string to = ":127.0.0.1:" + std::to_string(target);
    child_.emplace(OpensshCommand(relay_ ? relay_->port() : setup.sshd_port, setup.key, log_,
                                  {"-c", cipher, "-L", "127.0.0.1:" + std::to_string(forward_port_) + to, "-R",
                                   "127.0.0.1:" + std::to_string(reverse_port_) + to}));
    if (!WaitUntil(
            [&] { return !child_->Running() || (test::Listening(forward_port_) && test::Listening(reverse_port_)); }) ||
        !child_->Running()) {
      Fail("ssh did not forward its ports in time:\n" + ReadFile(log_));
    }
    if (ReadFile(log_).find("kex: client->server cipher: " + cipher) == std::string::npos) {
      Fail("ssh negotiated another cipher than " + cipher + ":\n" + ReadFile(log_));
    }
  }
  Path path() const { return {"openssh", forward_port_, reverse_port_, child_->pid()}; }
  const DelayRelay* relay() const { return relay_.get(); }

 private:
  std::unique_ptr<DelayRelay> relay_;  // outlives the ssh process
  int forward_port_;
  int reverse_port_;
  std::string log_;
  std::optional<test::ChildProcess> child_;
};

// --- The loads. ---

test::LoopbackClient Connect(int port, Mode mode) {
  test::LoopbackClient client(port);
  if (!client.connected()) Fail("cannot connect to port " + std::to_string(port));
  const uint8_t first = static_cast<uint8_t>(mode);
  if (!client.SendBytes(&first, 1)) Fail("cannot write to port " + std::to_string(port));
  return client;
}

struct BulkResult {
  double mb_per_s = 0;
  double cpu_s_per_gib = 0;                             // of the tunnel's process; 0 for direct
  double machine_cpu_s_per_gib = 0;                     // of every process: client, server, sink and driver
  double peak_resident_mib = 0;                         // of the tunnel's process during the transfer; 0 for direct
  double syscalls_per_mib = -1;                         // of the tunnel's process; -1 when not counted
  double switches_per_mib = 0;                          // voluntary context switches of the tunnel's process
  std::map<std::string, double> syscall_kinds_per_mib;  // syscalls_per_mib by kind, where counted
};

BulkResult Bulk(int port, pid_t client_pid, uint64_t bytes) {
  std::vector<uint8_t> block(256 * 1024);
  uint64_t seed = 1;
  PseudoRandom(seed, block.data(), block.size());
  if (client_pid) ResetPeakResident(client_pid);
  SyscallCount syscalls(client_pid);
  const double switches_before = client_pid ? VoluntarySwitches(client_pid) : 0;
  const double cpu_before = client_pid ? ProcessCpuSeconds(client_pid) : 0;
  const double machine_before = MachineBusySeconds();
  const auto start = Clock::now();
  test::LoopbackClient sink = Connect(port, Mode::kSink);
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
    if (!sink.SendBytes(block.data(), n)) Fail("bulk write failed after " + std::to_string(sent) + " bytes");
    sent += n;
  }
  sink.EndSending();
  uint8_t answer[8];
  const bool answered = sink.ReceiveExactly(answer, sizeof answer);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = client_pid ? ProcessCpuSeconds(client_pid) - cpu_before : 0;
  const double switches = client_pid ? VoluntarySwitches(client_pid) - switches_before : 0;
  const SyscallCounts calls = syscalls.Stop();
  const double machine_cpu = MachineBusySeconds() - machine_before;
  const double peak_kib = client_pid ? StatusKiB(client_pid, "VmHWM:") : 0;
  sink.Close();
  if (!answered) Fail("the sink did not answer");
  const uint64_t received = BigEndian64(answer);
  if (received != bytes) Fail("the sink got " + std::to_string(received) + " bytes of " + std::to_string(bytes));
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  const double mib = static_cast<double>(bytes) / (1 << 20);
  BulkResult result;
  result.mb_per_s = static_cast<double>(bytes) / 1e6 / elapsed;
  result.cpu_s_per_gib = cpu / gib;
  result.machine_cpu_s_per_gib = machine_cpu / gib;
  result.peak_resident_mib = peak_kib / 1024;
  result.syscalls_per_mib = calls.total < 0 ? -1 : calls.total / mib;
  result.switches_per_mib = switches / mib;
  for (const auto& [kind, count] : calls.by_kind) result.syscall_kinds_per_mib[kind] = count / mib;
  return result;
}

struct RoundTripResult {
  double p50_us = 0;
  double p99_us = 0;
};

RoundTripResult RoundTrips(int port, int count, size_t size) {
  test::LoopbackClient echo = Connect(port, Mode::kEcho);
  const std::vector<double> micros = TimedRoundTrips(echo, count, size);
  echo.Close();
  if (micros.empty()) Fail("round trip failed or the echo changed the bytes");
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// One echoed connection of many: sends its own pseudo-random stream and checks the echo against
// the same stream, chunk by chunk, so that nothing is held whole.
struct EchoedConnection {
  static constexpr size_t kChunk = 32 * 1024;
  test::LoopbackClient client;
  uint64_t total = 0;
  uint64_t send_state = 0, check_state = 0;
  std::vector<uint8_t> out{}, expected{};
  size_t out_at = 0, expected_at = 0;
  uint64_t sent = 0, received = 0;
  bool intact = true;
  bool ended = false;

  static void NextChunk(uint64_t& state, std::vector<uint8_t>& chunk, uint64_t left) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, left)));
    PseudoRandom(state, chunk.data(), chunk.size());
  }
};

struct ManyResult {
  double wall_s = 0;
  int intact = 0;
  int connections = 0;
};

ManyResult ManyEchoed(int port, int count, uint64_t bytes, std::chrono::seconds limit) {
  std::vector<EchoedConnection> connections;
  connections.reserve(static_cast<size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const uint64_t seed = 0x5eed0000ull + static_cast<uint64_t>(i);
    auto& c = connections.emplace_back(EchoedConnection{
        .client = Connect(port, Mode::kEcho), .total = bytes, .send_state = seed, .check_state = seed});
    fcntl(c.client.fd(), F_SETFL, fcntl(c.client.fd(), F_GETFL) | O_NONBLOCK);
  }
  const auto deadline = start + limit;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<EchoedConnection*> owners;
    for (auto& c : connections) {
      if (c.ended) continue;
      fds.push_back({c.client.fd(), static_cast<short>(POLLIN | (c.sent < c.total ? POLLOUT : 0)), 0});
      owners.push_back(&c);
    }
    if (fds.empty() || Clock::now() > deadline) break;
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      EchoedConnection& c = *owners[i];
      if (fds[i].revents & POLLOUT) {
        if (c.out_at == c.out.size()) {
          EchoedConnection::NextChunk(c.send_state, c.out, c.total - c.sent);
          c.out_at = 0;
        }
        const ssize_t n = send(c.client.fd(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n > 0) {
          c.out_at += static_cast<size_t>(n);
          c.sent += static_cast<uint64_t>(n);
        }
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(c.client.fd(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
          for (size_t at = 0; at < static_cast<size_t>(n);) {
            if (c.expected_at == c.expected.size()) {
              if (c.received == c.total) {  // more than was sent
                c.intact = false;
                break;
              }
              EchoedConnection::NextChunk(c.check_state, c.expected, c.total - c.received);
              c.expected_at = 0;
            }
            const size_t k = std::min(static_cast<size_t>(n) - at, c.expected.size() - c.expected_at);
            if (std::memcmp(buffer.data() + at, c.expected.data() + c.expected_at, k) != 0) c.intact = false;
            at += k;
            c.expected_at += k;
            c.received += k;
          }
          if (c.received == c.total) c.ended = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.ended = true;
        }
      }
    }
  }
  ManyResult r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.connections = count;
  for (auto& c : connections) {
    if (c.intact && c.received == c.total) ++r.intact;
    c.client.Close();
  }
  return r;
}

// One way into a tunnel for the idle connections: its port, and what each connection sends
// before it waits (DevTools clients send a command first).
struct IdleWay {
  int port;
  size_t message_bytes;
};

IdleWay ReverseIdle(const Path& path) { return {path.reverse_port, 0}; }
// A DevTools-like message of exactly the pipe's small buffer, its worst case.
IdleWay ForwardIdle(const Path& path) { return {path.forward_port, 1024}; }

std::vector<test::LoopbackClient> OpenIdle(const IdleWay& way, int count) {
  std::vector<test::LoopbackClient> idle;
  const std::vector<uint8_t> message(way.message_bytes, 'm');
  for (int i = 0; i < count; ++i) {
    idle.push_back(Connect(way.port, Mode::kIdle));
    if (!message.empty() && !idle.back().SendBytes(message.data(), message.size())) Fail("idle message not sent");
  }
  return idle;
}

// Resident memory per open connection: `count` idle connections through one tunnel, measured
// once the target holds them all.
double ResidentPerConnectionKiB(const Path& path, const IdleWay& way, Targets& targets, int count) {
  const uint64_t seen_before = targets.idle_connections_seen();
  const double before = ResidentKiB(path.client_pid);
  std::vector<test::LoopbackClient> idle = OpenIdle(way, count);
  const bool all = WaitUntil([&] { return targets.idle_connections_seen() >= seen_before + count; }, 120s);
  const double after = ResidentKiB(path.client_pid);
  const uint64_t open_before_close = targets.open_connections();
  idle.clear();
  if (!all)
    Fail(path.name + ": only " + std::to_string(targets.idle_connections_seen() - seen_before) + " of " +
         std::to_string(count) + " idle connections reached the target");
  // Let them go before the next load, so that one does not count in the other.
  WaitUntil([&] { return targets.open_connections() + count <= open_before_close; }, 60s);
  return (after - before) / count;
}

// Resident memory the client keeps after `count` idle connections through one tunnel have opened
// and closed again: what a wave of connections leaves behind.
double ResidentKeptAfterIdleKiB(const Path& path, const IdleWay& way, Targets& targets, int count) {
  // The bridge gives its free heap back half a second after a burst of closed channels pauses:
  // the figure starts and ends after such a pause.
  constexpr auto kSettle = 1500ms;
  const uint64_t seen_before = targets.idle_connections_seen();
  const uint64_t open_before = targets.open_connections();
  std::this_thread::sleep_for(kSettle);
  const double before = ResidentKiB(path.client_pid);
  std::vector<test::LoopbackClient> idle = OpenIdle(way, count);
  const bool all = WaitUntil([&] { return targets.idle_connections_seen() >= seen_before + count; }, 120s);
  idle.clear();
  if (!all) Fail(path.name + ": not every idle connection reached the target");
  // The target's ends close once the client has closed its own: then the client is done.
  if (!WaitUntil([&] { return targets.open_connections() <= open_before; }, 60s)) {
    Fail(path.name + ": idle connections stayed open after closing");
  }
  std::this_thread::sleep_for(kSettle);
  return ResidentKiB(path.client_pid) - before;
}

// The hashing duplex: `bytes` each way at once, SHA-256 on both ends. Empty when intact.
std::string Duplex(int port, uint64_t bytes, uint64_t seed) {
  test::LoopbackClient duplex = Connect(port, Mode::kDuplex);
  uint8_t header[16];
  PutBigEndian64(bytes, header);
  PutBigEndian64(seed, header + 8);
  if (!duplex.SendBytes(header, sizeof header)) Fail("duplex header not sent");
  uint8_t sent_digest[kDigestSize] = {};
  bool sent_all = false;
  std::thread writer([&] {
    Sha256 sha;
    std::vector<uint8_t> block(256 * 1024);
    uint64_t state = seed ^ 0xc0ffee;
    uint64_t sent = 0;
    while (sent < bytes) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
      PseudoRandom(state, block.data(), n);
      sha.Update(block.data(), n);
      if (!duplex.SendBytes(block.data(), n)) break;
      sent += n;
    }
    sha.Final(sent_digest);
    sent_all = sent == bytes;
  });
  Sha256 sha;
  std::vector<uint8_t> block(256 * 1024);
  uint64_t received = 0;
  while (received < bytes) {
    const ssize_t n =
        recv(duplex.fd(), block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - received)), 0);
    if (n <= 0) break;
    sha.Update(block.data(), static_cast<size_t>(n));
    received += static_cast<uint64_t>(n);
  }
  uint8_t received_digest[kDigestSize];
  sha.Final(received_digest);
  writer.join();
  uint8_t server[2 * kDigestSize] = {};
  const bool answered = received == bytes && duplex.ReceiveExactly(server, sizeof server);
  duplex.Close();
  if (!sent_all) return "the client could not send all its bytes";
  if (received != bytes) return "the client received " + std::to_string(received) + " bytes";
  if (!answered) return "the target gave no digests";
  if (std::memcmp(server, sent_digest, kDigestSize) != 0) return "what the target received differs from what was sent";
  if (std::memcmp(server + kDigestSize, received_digest, kDigestSize) != 0) {
    return "what the client received differs from what the target sent";
  }
  return {};
}

// Connect, send a few bytes, read their echo, close: `count` times. False on the first failure.
bool ShortConnections(int port, int count) {
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  for (int i = 0; i < count; ++i) {
    test::LoopbackClient client = Connect(port, Mode::kEcho);
    uint8_t echo[sizeof hello];
    const bool ok = client.SendBytes(hello, sizeof hello) && client.ReceiveExactly(echo, sizeof echo) &&
                    std::memcmp(echo, hello, sizeof hello) == 0;
    client.Close();
    if (!ok) return false;
  }
  return true;
}

// Time to the first byte on a new connection, in ms: connect, send a 64-byte request (the mode
// byte first) to the echo, wait for the first byte of the answer. Through a tunnel that is a
// channel open and the request's round trip. The median of `samples` connections one by one.
double FirstByteMs(int port, int samples) {
  std::vector<uint8_t> request(64, 'q');
  request[0] = static_cast<uint8_t>(Mode::kEcho);
  std::vector<double> millis;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    test::LoopbackClient client(port);
    if (!client.connected() || !client.SendBytes(request.data(), request.size())) {
      Fail("first byte: cannot send to port " + std::to_string(port));
    }
    // The echo answers what follows the mode byte.
    uint8_t answer[63];
    if (!client.ReceiveExactly(answer, 1)) Fail("first byte: no answer on port " + std::to_string(port));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!client.ReceiveExactly(answer + 1, sizeof answer - 1) ||
        std::memcmp(answer, request.data() + 1, sizeof answer) != 0) {
      Fail("first byte: the echo changed the request");
    }
    client.Close();
  }
  return SpreadOf(millis).median;
}

// A page-like load through the reverse tunnel: kPageResources connections, each asking the target
// for one resource of 20-200 KiB (sizes and contents from a fixed seed) and checking every byte
// and the end of the stream, at most `parallel` open at once. Wall time from the first connect to
// the last resource verified.
constexpr int kPageResources = 30;

struct PageResult {
  double wall_s = 0;
  int intact = 0;
};

PageResult PageLoad(int port, int parallel, std::chrono::seconds limit = 120s) {
  struct Fetch {
    std::vector<uint8_t> expected;
    uint64_t seed = 0;
    std::optional<test::LoopbackClient> client;
    size_t received = 0;
    bool intact = true;
    bool done = false;
  };
  std::vector<Fetch> fetches(kPageResources);
  uint64_t sizes = 0x9a6e10ad;
  for (int i = 0; i < kPageResources; ++i) {
    uint8_t r[8];
    PseudoRandom(sizes, r, sizeof r);
    Fetch& f = fetches[static_cast<size_t>(i)];
    f.expected.resize(20 * 1024 + BigEndian64(r) % (180 * 1024 + 1));
    f.seed = 0x9a6e0000ull + static_cast<uint64_t>(i);
    uint64_t state = f.seed;
    PseudoRandom(state, f.expected.data(), f.expected.size());
  }
  std::vector<uint8_t> buffer(64 * 1024);
  const auto start = Clock::now();
  const auto deadline = start + limit;
  size_t next = 0;
  int open = 0;
  for (;;) {
    while (open < parallel && next < fetches.size()) {
      Fetch& f = fetches[next++];
      uint8_t request[17];
      request[0] = static_cast<uint8_t>(Mode::kGet);
      PutBigEndian64(f.expected.size(), request + 1);
      PutBigEndian64(f.seed, request + 9);
      f.client.emplace(port);
      if (!f.client->connected() || !f.client->SendBytes(request, sizeof request)) {
        f.intact = false;
        f.done = true;
        continue;
      }
      fcntl(f.client->fd(), F_SETFL, fcntl(f.client->fd(), F_GETFL) | O_NONBLOCK);
      ++open;
    }
    if (open == 0 || Clock::now() > deadline) break;
    std::vector<pollfd> fds;
    std::vector<Fetch*> owners;
    for (Fetch& f : fetches) {
      if (!f.client || f.done) continue;
      fds.push_back({f.client->fd(), POLLIN, 0});
      owners.push_back(&f);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fetch& f = *owners[i];
      const ssize_t n = recv(f.client->fd(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        const size_t k = static_cast<size_t>(n);
        if (f.received + k > f.expected.size() || std::memcmp(buffer.data(), f.expected.data() + f.received, k) != 0) {
          f.intact = false;
        }
        f.received += k;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The end of the resource: whole only when every byte came before it.
      f.intact = f.intact && n == 0 && f.received == f.expected.size();
      f.done = true;
      f.client->Close();
      --open;
    }
  }
  PageResult r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Fetch& f : fetches) r.intact += f.done && f.intact ? 1 : 0;
  return r;
}

// Screencast-like frames through the forward tunnel: the target plays the browser, sending
// `count` frames of 50-200 KiB, each after the previous one's acknowledgement and, with
// `frames_per_second` > 0, no sooner than its display would paint it; this side reads
// each frame whole, checks it and acknowledges it. Latency is from the target's send time to
// the last byte here (one process, one steady clock).
struct ScreencastResult {
  double fps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

ScreencastResult Screencast(int port, uint64_t count, int frames_per_second) {
  constexpr uint64_t kSeed = 0x5c7ee75eedull;
  test::LoopbackClient client = Connect(port, Mode::kFrames);
  uint8_t request[24];
  PutBigEndian64(count, request);
  PutBigEndian64(kSeed, request + 8);
  PutBigEndian64(frames_per_second > 0 ? 1000000 / frames_per_second : 0, request + 16);
  if (!client.SendBytes(request, sizeof request)) Fail("screencast: request not sent");
  std::vector<uint8_t> payload(200 * 1024);
  std::vector<double> millis;
  millis.reserve(count);
  const auto start = Clock::now();
  for (uint64_t index = 0; index < count; ++index) {
    uint8_t header[kFrameHeaderSize];
    if (!client.ReceiveExactly(header, sizeof header)) Fail("screencast: frame " + std::to_string(index) + " missing");
    const size_t length = static_cast<size_t>(BigEndian64(header + 8));
    if (BigEndian64(header) != index || length != FrameLength(kSeed, index)) {
      Fail("screencast: frame " + std::to_string(index) + " has a wrong header");
    }
    if (!client.ReceiveExactly(payload.data(), length)) Fail("screencast: frame " + std::to_string(index) + " cut");
    const auto received = Clock::now();
    const auto sent = Clock::time_point(std::chrono::nanoseconds(BigEndian64(header + 16)));
    millis.push_back(std::chrono::duration<double, std::milli>(received - sent).count());
    if (std::memcmp(payload.data(), FramePayload(index), length) != 0) {
      Fail("screencast: frame " + std::to_string(index) + " changed");
    }
    uint8_t ack[kFrameAckSize];
    PutBigEndian64(index, ack);
    std::memcpy(ack + 8, kFrameAck, 8);
    if (!client.SendBytes(ack, sizeof ack)) Fail("screencast: acknowledgement not sent");
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  client.Close();
  std::sort(millis.begin(), millis.end());
  return {static_cast<double>(count) / elapsed, millis[millis.size() / 2], millis[millis.size() * 99 / 100]};
}

// --- The delay relay's own check, on a listener of its own. ---

// A listener on 127.0.0.1 whose accepted sockets wait at most 10 s for anything.
class PlainListener {
 public:
  PlainListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      Fail("relay check: no listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PlainListener() { close(fd_); }
  int port() const { return port_; }
  // The next connection, or -1 when none came within 10 s.
  int Accept() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval limit{10, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Reads exactly `n` bytes from `fd` (bounded by its receive time limit).
bool ReadAll(int fd, uint8_t* out, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t k = recv(fd, out + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// What the wide-area figures rest on: the relay delays each way, keeps bytes in order, passes an
// end of stream and a reset on, and stops taking bytes at its bound until the far side reads.
// Each failure as a line; none when the relay behaves.
std::vector<std::string> CheckRelay(std::chrono::milliseconds delay) {
  constexpr size_t kBound = 4u << 20;
  PlainListener listener;
  DelayRelay relay(listener.port(), delay, kBound);
  std::vector<std::string> failures;
  auto expect = [&](bool holds, const std::string& what) {
    if (!holds) failures.push_back(what);
  };
  const auto elapsed = [](Clock::time_point since) { return Clock::now() - since; };

  // Order, delay and a half-close each way.
  {
    std::vector<uint8_t> out(1 << 20), in(out.size());
    uint64_t seed = 77;
    PseudoRandom(seed, out.data(), out.size());
    const auto connected = Clock::now();
    test::LoopbackClient client(relay.port());
    const int far = listener.Accept();
    expect(far >= 0 && elapsed(connected) >= delay, "the far side's connection came before one delay");
    if (far < 0) return failures;
    const auto start = Clock::now();
    expect(client.SendBytes(out.data(), out.size()), "could not send through the relay");
    uint8_t first = 0;
    expect(ReadAll(far, &first, 1) && elapsed(start) >= delay, "the first byte arrived before one delay");
    in[0] = first;
    expect(ReadAll(far, in.data() + 1, in.size() - 1) && in == out, "the bytes came out changed or out of order");
    const auto ended = Clock::now();
    client.EndSending();
    uint8_t more = 0;
    expect(recv(far, &more, 1, 0) == 0 && elapsed(ended) >= delay, "the end of stream did not pass after one delay");
    // The other direction still carries after the half-close, and then ends too.
    const char answer[] = "after the end";
    expect(send(far, answer, sizeof answer, MSG_NOSIGNAL) == sizeof answer, "the far side could not answer");
    shutdown(far, SHUT_WR);
    const std::optional<std::string> back = client.ReceiveToEnd();
    expect(back && *back == std::string(answer, sizeof answer), "the answer after a half-close did not come whole");
    close(far);
  }
  // A reset passes on.
  {
    test::LoopbackClient client(relay.port());
    const int far = listener.Accept();
    expect(far >= 0, "no far side for the reset");
    if (far < 0) return failures;
    client.Close(true);
    uint8_t byte = 0;
    const ssize_t n = recv(far, &byte, 1, 0);
    expect(n < 0 && errno == ECONNRESET, "a reset came out as " + std::string(n == 0 ? "an end" : "something else"));
    close(far);
  }
  // The bound: the far side does not read, so the relay fills to its bound and stops; once it
  // reads, everything comes in order.
  {
    test::LoopbackClient client(relay.port());
    const int far = listener.Accept();
    expect(far >= 0, "no far side for the bound");
    if (far < 0) return failures;
    fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> block(64 * 1024);
    uint64_t send_state = 99, written = 0;
    size_t at = block.size();
    // Writes until the path takes nothing for a second: the relay holds its bound, the kernel
    // buffers on both legs are full.
    for (;;) {
      if (at == block.size()) {
        PseudoRandom(send_state, block.data(), block.size());
        at = 0;
      }
      const ssize_t n = send(client.fd(), block.data() + at, block.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        written += static_cast<uint64_t>(n);
        if (written > kBound + (64u << 20)) break;  // no bound at all
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{client.fd(), POLLOUT, 0};
      if (poll(&p, 1, 1000) != 1) break;
    }
    const uint64_t peak = relay.peak_held();
    expect(peak >= kBound && peak < kBound + 64 * 1024,
           "the relay held " + std::to_string(peak) + " bytes against a bound of " + std::to_string(kBound));
    // Besides the bound, the kernel's buffers on both loopback legs take up to some 20 MiB.
    expect(written < kBound + (40u << 20),
           "the relay took " + std::to_string(written) + " bytes from a sender nobody reads");
    std::vector<uint8_t> in(written), expected(written);
    uint64_t check_state = 99;
    PseudoRandom(check_state, expected.data(), expected.size());
    // The sender's last partial block was generated whole: compare only what was written.
    expect(ReadAll(far, in.data(), in.size()) && in == expected, "what was held did not come out whole and in order");
    close(far);
  }
  return failures;
}

// The `--version` probe Cypress runs before every launch: wall time of each run in ms.
std::vector<double> VersionProbes(const std::string& settings, int count) {
  test::TempDir dir;
  const std::string path = dir.Write("settings.yaml", settings + "logfile: " + dir.path() + "/bridge.log\n");
  dir.Write("home/.keep", "");
  std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "HOME=" + dir.path() + "/home",
                                          "QUORBIT_CYPRESSBRIDGE_CONFIGPATH=" + path};
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = QB_BRIDGE_BINARY, flag = "--version";
  char* argv[] = {binary.data(), flag.data(), nullptr};
  const std::string out = dir.path() + "/out";
  std::vector<double> millis;
  for (int i = 0; i < count; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Fail("cannot start the bridge");
    int status = 0;
    waitpid(pid, &status, 0);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the --version probe failed");
  }
  if (ReadFile(out) != "Google Chrome 90.0.0\n") Fail("the --version probe printed: " + ReadFile(out));
  return millis;
}

// --- Options, runs and the table. ---

struct Options {
  OpensshSetup openssh;
  std::string cipher = "aes128-gcm@openssh.com";  // what the bridge and the emulator agree on
  int runs = 3;
  uint64_t bulk_bytes = 1ull << 30;
  int round_trips = 20000;
  size_t trip_size = 300;
  int connections = 500;
  uint64_t connection_bytes = 1ull << 20;
  int idle_connections = 500;
  int closed_idle_connections = 3000;
  int probes = 50;
  bool soak = false;
  uint64_t soak_bytes = 1ull << 30;
  int short_connections = 10000;
  int late_close_connections = 20000;
  int late_close_ms = 2000;
  int ws_frame_bytes = 0;
  std::string base_bridge;      // another build of the bridge to run beside this one
  int frames = 2000;            // screencast frames on loopback, each as soon as acknowledged
  int paced_frames = 300;       // screencast frames on loopback at a display's rate
  int cast_fps = 60;            // that rate
  int first_byte_samples = 10;  // new connections per first-byte figure and run
  int delay_ms = 0;             // > 0: the wide-area rows, through relays of this delay each way
  int wide_frames = 100;        // screencast frames on the wide-area path
  bool tls = false;             // the platform over HTTPS and wss
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--tls") {
      o.tls = true;
      continue;
    }
    if (k == "--soak") {
      o.soak = true;
      continue;
    }
    if (i + 1 >= argc) Die("option " + k + " needs a value");
    const std::string v = argv[++i];
    if (k == "--sshd-port")
      o.openssh.sshd_port = std::stoi(v);
    else if (k == "--ssh-key")
      o.openssh.key = v;
    else if (k == "--work-dir")
      o.openssh.work_dir = v;
    else if (k == "--runs")
      o.runs = std::stoi(v);
    else if (k == "--bulk-mib")
      o.bulk_bytes = std::stoull(v) << 20;
    else if (k == "--round-trips")
      o.round_trips = std::stoi(v);
    else if (k == "--connections")
      o.connections = std::stoi(v);
    else if (k == "--connection-kib")
      o.connection_bytes = std::stoull(v) << 10;
    else if (k == "--idle-connections")
      o.idle_connections = std::stoi(v);
    else if (k == "--closed-idle-connections")
      o.closed_idle_connections = std::stoi(v);
    else if (k == "--probes")
      o.probes = std::stoi(v);
    else if (k == "--soak-mib")
      o.soak_bytes = std::stoull(v) << 20;
    else if (k == "--short-connections")
      o.short_connections = std::stoi(v);
    else if (k == "--late-close-connections")
      o.late_close_connections = std::stoi(v);
    else if (k == "--late-close-ms")
      o.late_close_ms = std::stoi(v);
    else if (k == "--base-bridge")
      o.base_bridge = v;
    else if (k == "--ws-frame-bytes")
      o.ws_frame_bytes = std::stoi(v);
    else if (k == "--frames")
      o.frames = std::stoi(v);
    else if (k == "--paced-frames")
      o.paced_frames = std::stoi(v);
    else if (k == "--cast-fps")
      o.cast_fps = std::stoi(v);
    else if (k == "--first-byte-samples")
      o.first_byte_samples = std::stoi(v);
    else if (k == "--delay-ms")
      o.delay_ms = std::stoi(v);
    else if (k == "--wide-frames")
      o.wide_frames = std::stoi(v);
    else
      Die("unknown option " + k);
  }
  if (!o.soak && (o.openssh.sshd_port == 0 || o.openssh.key.empty() || o.openssh.work_dir.empty())) {
    Die("--sshd-port, --ssh-key and --work-dir are required");
  }
  if (o.runs < 1 || o.round_trips < 1 || o.connections < 1 || o.idle_connections < 1 || o.closed_idle_connections < 1 ||
      o.probes < 1 || o.short_connections < 1 || o.late_close_connections < 1 || o.late_close_ms < 0 || o.frames < 1 ||
      o.paced_frames < 1 || o.cast_fps < 1 || o.first_byte_samples < 1 || o.delay_ms < 0 || o.wide_frames < 1) {
    Die("counts must be positive");
  }
  return o;
}

// Every figure of one path over the runs.
struct Samples {
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> broken;  // "n/500" for runs with failed connections
  void Add(const std::string& figure, double v) { figures[figure].push_back(v); }
};

// The paths in the table's order; "base" only with --base-bridge.
std::vector<std::string> PathNames(const Options& o) {
  std::vector<std::string> names = {"direct", "openssh", "bridge"};
  if (!o.base_bridge.empty()) names.push_back("base");
  return names;
}

// Another build of the bridge, started the same way: old and new side by side in one run.
std::unique_ptr<BridgeSession> BaseSession(const Options& o, int target, const test::TestPki* tls) {
  if (o.base_bridge.empty()) return nullptr;
  const char* own = std::getenv("QB_TEST_BRIDGE_BINARY");
  const std::string restore = own ? own : "";
  setenv("QB_TEST_BRIDGE_BINARY", o.base_bridge.c_str(), 1);
  auto session = std::make_unique<BridgeSession>(
      target, PlatformOptions{.name = "base", .frame_bytes = o.ws_frame_bytes, .tls = tls});
  if (own) {
    setenv("QB_TEST_BRIDGE_BINARY", restore.c_str(), 1);
  } else {
    unsetenv("QB_TEST_BRIDGE_BINARY");
  }
  return session;
}

struct Row {
  std::string figure;
  std::string label;
  const char* format;
  bool lower_is_better;
};

// The page-like load's two shapes: six at a time as a browser opens them to one host, and all
// thirty at once as to many hosts through one proxy.
constexpr int kPageParallel[] = {6, kPageResources};

// The loads that latency governs, for one path: first bytes, page-like loads and screencast.
// Figures go in as `prefix` + name; failed page loads count in `failures`.
void LatencyLoads(const Path& p, const Options& o, int frames, const std::string& prefix, int run,
                  std::map<std::string, Samples>& samples, int& failures) {
  Samples& s = samples[p.name];
  s.Add(prefix + "fb_fwd", FirstByteMs(p.forward_port, o.first_byte_samples));
  s.Add(prefix + "fb_rev", FirstByteMs(p.reverse_port, o.first_byte_samples));
  for (const int parallel : kPageParallel) {
    const PageResult r = PageLoad(p.reverse_port, parallel);
    const std::string figure = prefix + "page" + std::to_string(parallel);
    s.Add(figure, r.wall_s);
    if (r.intact != kPageResources) {
      s.broken.push_back("run " + std::to_string(run) + ": " + figure + " " + std::to_string(r.intact) + "/" +
                         std::to_string(kPageResources) + " resources intact");
      if (p.name == "bridge") ++failures;
    }
  }
  const ScreencastResult r = Screencast(p.forward_port, static_cast<uint64_t>(frames), 0);
  s.Add(prefix + "cast_fps", r.fps);
  s.Add(prefix + "cast_p50", r.p50_ms);
  s.Add(prefix + "cast_p99", r.p99_ms);
  // On the wide-area path every frame waits a round trip for its acknowledgement anyway.
  if (!prefix.empty()) return;
  const ScreencastResult paced = Screencast(p.forward_port, static_cast<uint64_t>(o.paced_frames), o.cast_fps);
  s.Add("paced_fps", paced.fps);
  s.Add("paced_p50", paced.p50_ms);
  s.Add("paced_p99", paced.p99_ms);
}

// The wide-area rows of one run: a fresh bridge and ssh, each through its own delay relay.
void WideAreaRun(const Options& o, const test::TestPki* tls, Targets& targets, int run,
                 std::map<std::string, Samples>& samples, int& failures) {
  const std::chrono::milliseconds delay(o.delay_ms);
  BridgeSession bridge(targets.mixed_port(), {.frame_bytes = o.ws_frame_bytes, .delay = delay, .tls = tls});
  OpensshForwards openssh(o.openssh, o.cipher, targets.mixed_port(), delay);
  const std::vector<Path> paths = {
      {"direct", targets.mixed_port(), targets.mixed_port(), 0}, openssh.path(), bridge.path()};
  for (const Path& p : paths) LatencyLoads(p, o, o.wide_frames, "wa_", run, samples, failures);
  for (const Path& p : paths) {
    samples[p.name].Add("wa_bulk_fwd", Bulk(p.forward_port, p.client_pid, o.bulk_bytes).mb_per_s);
    samples[p.name].Add("wa_bulk_rev", Bulk(p.reverse_port, p.client_pid, o.bulk_bytes).mb_per_s);
  }
  for (const auto& [name, relay] :
       {std::pair<std::string, const DelayRelay*>{"openssh", openssh.relay()}, {"bridge", bridge.relay()}}) {
    samples[name].Add("wa_relay_mb", static_cast<double>(relay->bytes_relayed()) / 1e6);
    samples[name].Add("wa_relay_conns", static_cast<double>(relay->connections()));
    samples[name].Add("wa_relay_peak", static_cast<double>(relay->peak_held()) / (1 << 20));
    samples[name].Add("wa_relay_cpu", relay->cpu_seconds() / (static_cast<double>(relay->bytes_relayed()) / 1e9));
  }
  const std::string stopped = bridge.Stop();
  if (!stopped.empty()) Fail("run " + std::to_string(run) + ", wide area: " + stopped);
}

int RunComparison(const Options& o, FILE* report) {
  Targets targets;
  std::map<std::string, Samples> samples;
  int failed_connection_runs = 0;
  int failed_page_loads = 0;
  const std::vector<std::string> relay_failures =
      o.delay_ms > 0 ? CheckRelay(std::chrono::milliseconds(o.delay_ms)) : std::vector<std::string>{};
  std::optional<test::TestPki> pki;
  if (o.tls) pki.emplace("localhost");
  const test::TestPki* tls = pki ? &*pki : nullptr;
  for (int run = 1; run <= o.runs; ++run) {
    BridgeSession bridge(targets.mixed_port(), {.frame_bytes = o.ws_frame_bytes, .tls = tls});
    std::unique_ptr<BridgeSession> base = BaseSession(o, targets.mixed_port(), tls);
    OpensshForwards openssh(o.openssh, o.cipher, targets.mixed_port());
    std::vector<Path> paths = {
        {"direct", targets.mixed_port(), targets.mixed_port(), 0}, openssh.path(), bridge.path()};
    if (base) paths.push_back(base->path());
    // Memory first, while the heaps hold no free room left behind by the loads below.
    for (const Path& p : paths) {
      if (!p.client_pid) continue;
      samples[p.name].Add("rss_conn", ResidentPerConnectionKiB(p, ReverseIdle(p), targets, o.idle_connections));
      samples[p.name].Add("rss_kept", ResidentKeptAfterIdleKiB(p, ReverseIdle(p), targets, o.closed_idle_connections));
      samples[p.name].Add("rss_conn_fwd", ResidentPerConnectionKiB(p, ForwardIdle(p), targets, o.idle_connections));
      samples[p.name].Add("rss_kept_fwd",
                          ResidentKeptAfterIdleKiB(p, ForwardIdle(p), targets, o.closed_idle_connections));
    }
    // Every path forward, then every path in reverse.
    for (const std::string way : {"fwd", "rev"}) {
      for (const Path& p : paths) {
        const BulkResult r = Bulk(way == "fwd" ? p.forward_port : p.reverse_port, p.client_pid, o.bulk_bytes);
        Samples& s = samples[p.name];
        s.Add("bulk_" + way, r.mb_per_s);
        s.Add("machine_" + way, r.machine_cpu_s_per_gib);
        if (p.client_pid) {
          s.Add("cpu_" + way, r.cpu_s_per_gib);
          s.Add("peak_" + way, r.peak_resident_mib);
          s.Add("vcsw_" + way, r.switches_per_mib);
        }
        if (p.client_pid && r.syscalls_per_mib >= 0) s.Add("sys_" + way, r.syscalls_per_mib);
        for (const auto& [kind, per_mib] : r.syscall_kinds_per_mib) s.Add("sys_" + way + "_" + kind, per_mib);
      }
    }
    for (const Path& p : paths) {
      const RoundTripResult r = RoundTrips(p.forward_port, o.round_trips, o.trip_size);
      samples[p.name].Add("p50_fwd", r.p50_us);
      samples[p.name].Add("p99_fwd", r.p99_us);
    }
    for (const Path& p : paths) {
      const RoundTripResult r = RoundTrips(p.reverse_port, o.round_trips, o.trip_size);
      samples[p.name].Add("p50_rev", r.p50_us);
      samples[p.name].Add("p99_rev", r.p99_us);
    }
    for (const Path& p : paths) {
      const ManyResult r = ManyEchoed(p.reverse_port, o.connections, o.connection_bytes, 600s);
      samples[p.name].Add("many_wall", r.wall_s);
      samples[p.name].Add("many_intact", r.intact);
      if (r.intact != r.connections) {
        samples[p.name].broken.push_back("run " + std::to_string(run) + ": " + std::to_string(r.intact) + "/" +
                                         std::to_string(r.connections) + " intact");
        if (p.name == "bridge") ++failed_connection_runs;
      }
    }
    for (const Path& p : paths) LatencyLoads(p, o, o.frames, "", run, samples, failed_page_loads);
    const std::string stopped = bridge.Stop();
    if (!stopped.empty()) Fail("run " + std::to_string(run) + ": " + stopped);
    if (base) {
      const std::string base_stopped = base->Stop();
      if (!base_stopped.empty()) Fail("run " + std::to_string(run) + ", base: " + base_stopped);
    }
    if (o.delay_ms > 0) WideAreaRun(o, tls, targets, run, samples, failed_page_loads);
    std::fprintf(stderr, "  run %d done\n", run);
  }
  // The probe reads the settings of a launch but makes no session.
  samples["bridge"].figures["probe_ms"] = VersionProbes(SessionSettings("http://127.0.0.1:9/api/v1"), o.probes);

  const char* mib = o.bulk_bytes >= (1ull << 30) ? "GiB" : "MiB";
  const unsigned long long bulk_size = o.bulk_bytes >= (1ull << 30) ? o.bulk_bytes >> 30 : o.bulk_bytes >> 20;
  std::fprintf(report,
               "bulk %llu %s per tunnel; round trips %d x %zu bytes; %d connections x %llu KiB each way; %d idle "
               "connections, %d opened and closed; %d --version probes; cipher %s\n",
               bulk_size, mib, o.round_trips, o.trip_size, o.connections,
               static_cast<unsigned long long>(o.connection_bytes >> 10), o.idle_connections, o.closed_idle_connections,
               o.probes, o.cipher.c_str());
  std::fprintf(report, "figures: median [min-max] over %d runs; fwd = CDP-like forward, rev = reverse proxy tunnel\n\n",
               o.runs);
  const std::vector<Row> rows = {
      {"bulk_fwd", "bulk fwd MB/s", "%.0f", false},
      {"bulk_rev", "bulk rev MB/s", "%.0f", false},
      {"cpu_fwd", "CPU s/GiB fwd (client)", "%.2f", true},
      {"cpu_rev", "CPU s/GiB rev (client)", "%.2f", true},
      {"machine_fwd", "CPU s/GiB fwd (all)", "%.2f", true},
      {"machine_rev", "CPU s/GiB rev (all)", "%.2f", true},
      {"peak_fwd", "peak RSS MiB bulk fwd", "%.1f", true},
      {"peak_rev", "peak RSS MiB bulk rev", "%.1f", true},
      {"sys_fwd", "syscalls/MiB fwd", "%.0f", true},
      {"sys_rev", "syscalls/MiB rev", "%.0f", true},
      {"vcsw_fwd", "vol. ctx sw/MiB fwd", "%.0f", true},
      {"vcsw_rev", "vol. ctx sw/MiB rev", "%.0f", true},
      {"p50_fwd", "rtt fwd p50 us", "%.0f", true},
      {"p99_fwd", "rtt fwd p99 us", "%.0f", true},
      {"p50_rev", "rtt rev p50 us", "%.0f", true},
      {"p99_rev", "rtt rev p99 us", "%.0f", true},
      {"many_wall", "500 conns rev wall s", "%.2f", true},
      {"many_intact", "500 conns intact", "%.0f", false},
      {"rss_conn", "RSS KiB/idle conn rev", "%.1f", true},
      {"rss_kept", "RSS KiB kept, idle closed", "%.0f", true},
      {"rss_conn_fwd", "RSS KiB/idle conn fwd", "%.1f", true},
      {"rss_kept_fwd", "RSS KiB kept, fwd closed", "%.0f", true},
      {"probe_ms", "--version probe ms", "%.2f", true},
      {"fb_fwd", "first byte fwd ms", "%.3f", true},
      {"fb_rev", "first byte rev ms", "%.3f", true},
      {"page6", "page 30 rev, 6 at once s", "%.4f", true},
      {"page30", "page 30 rev, all at once s", "%.4f", true},
      {"cast_fps", "screencast fps", "%.0f", false},
      {"cast_p50", "screencast p50 ms", "%.3f", true},
      {"cast_p99", "screencast p99 ms", "%.3f", true},
      {"paced_fps", "screencast paced fps", "%.1f", false},
      {"paced_p50", "screencast paced p50 ms", "%.3f", true},
      {"paced_p99", "screencast paced p99 ms", "%.3f", true},
  };
  const std::vector<std::string> names = PathNames(o);
  std::map<std::string, std::map<std::string, double>> medians;
  auto print_table = [&](const std::vector<Row>& table, const std::vector<std::string>& columns) {
    std::fprintf(report, "%-24s", "figure");
    for (const std::string& name : columns) std::fprintf(report, " %-22s", name.c_str());
    std::fprintf(report, " bridge/openssh%s\n", o.base_bridge.empty() ? "" : "  bridge/base");
    for (const Row& row : table) {
      std::string label = row.label;
      if (row.figure.starts_with("many_")) label.replace(0, 3, std::to_string(o.connections));
      std::fprintf(report, "%-24s", label.c_str());
      for (const std::string& name : columns) {
        const auto& v = samples[name].figures[row.figure];
        if (v.empty()) {
          std::fprintf(report, " %-22s", "-");
          continue;
        }
        const Spread s = SpreadOf(v);
        medians[name][row.figure] = s.median;
        std::fprintf(report, " %-22s", Format(s, row.format).c_str());
      }
      const auto& a = medians["bridge"];
      for (const char* other : {"openssh", "base"}) {
        const auto& b = medians[other];
        if (a.count(row.figure) && b.count(row.figure) && b.at(row.figure) > 0 && !row.figure.ends_with("_intact") &&
            !row.figure.starts_with("wa_relay")) {
          std::fprintf(report, " %-14.2f", a.at(row.figure) / b.at(row.figure));
        } else if (other == std::string("openssh")) {
          std::fprintf(report, " %-14s", "");
        }
      }
      std::fprintf(report, "\n");
    }
  };
  print_table(rows, names);
  // The kinds of system call behind the two syscalls/MiB rows, where any path made them.
  std::vector<Row> syscall_rows;
  for (const char* way : {"fwd", "rev"}) {
    for (const std::string& kind : SyscallKinds()) {
      const std::string figure = std::string("sys_") + way + "_" + kind;
      const bool made = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        const auto& v = samples[name].figures[figure];
        return std::any_of(v.begin(), v.end(), [](double x) { return x >= 0.5; });
      });
      if (made) syscall_rows.push_back({figure, "  " + kind + "/MiB " + way, "%.1f", true});
    }
  }
  if (!syscall_rows.empty()) {
    std::fprintf(report, "\nsystem calls by kind during the bulk phases\n");
    print_table(syscall_rows, names);
  }
  for (const std::string& name : names) {
    for (const auto& line : samples[name].broken) std::fprintf(report, "  %s %s\n", name.c_str(), line.c_str());
  }
  if (o.delay_ms > 0) {
    std::fprintf(report,
                 "\nwide area: %d ms each way through a delay relay (bridge <-> emulator, ssh <-> sshd); direct "
                 "crosses no relay (loopback reference); screencast %d frames\n\n",
                 o.delay_ms, o.wide_frames);
    const std::vector<Row> wide_rows = {
        {"wa_fb_fwd", "first byte fwd ms", "%.1f", true},
        {"wa_fb_rev", "first byte rev ms", "%.1f", true},
        {"wa_page6", "page 30 rev, 6 at once s", "%.3f", true},
        {"wa_page30", "page 30 rev, all at once s", "%.3f", true},
        {"wa_bulk_fwd", "bulk fwd MB/s", "%.1f", false},
        {"wa_bulk_rev", "bulk rev MB/s", "%.1f", false},
        {"wa_cast_fps", "screencast fps", "%.1f", false},
        {"wa_cast_p50", "screencast p50 ms", "%.1f", true},
        {"wa_cast_p99", "screencast p99 ms", "%.1f", true},
        {"wa_relay_mb", "relay MB carried", "%.0f", false},
        {"wa_relay_conns", "relay connections", "%.0f", false},
        {"wa_relay_peak", "relay peak held MiB", "%.1f", true},
        {"wa_relay_cpu", "relay CPU s/GB carried", "%.2f", true},
    };
    print_table(wide_rows, {"direct", "openssh", "bridge"});
  }

  auto ratio = [&](const std::string& figure) { return medians["bridge"][figure] / medians["openssh"][figure]; };
  auto verdict = [&](bool met) { return met ? "met" : "MISSED"; };
  std::fprintf(report, "\ntargets (bridge medians)\n");
  // Targets on bridge/openssh, each for both tunnels: at least `limit` where more is better,
  // at most `limit` otherwise.
  const struct {
    const char* figure;  // without its _fwd/_rev
    const char* label;
    double limit;
    bool at_least;
  } ratio_targets[] = {
      {"bulk", "bulk MB/s", 1.0, true},
      {"cpu", "CPU s/GiB", 0.8, false},
      {"p50", "rtt p50", 1.0, false},
  };
  for (const auto& t : ratio_targets) {
    for (const char* what : {"fwd", "rev"}) {
      const double r = ratio(std::string(t.figure) + "_" + what);
      std::fprintf(report, "  %s bridge/openssh %s: %.3f (target %s %.1f) %s\n", t.label, what, r,
                   t.at_least ? ">=" : "<=", t.limit, verdict(t.at_least ? r >= t.limit : r <= t.limit));
    }
  }
  const double rss = medians["bridge"]["rss_conn"];
  std::fprintf(report, "  RSS per connection: %.1f KiB (target <= 16 KiB) %s\n", rss, verdict(rss <= 16));
  for (const auto& [figure, what] : {std::pair<std::string, std::string>{"peak_fwd", "fwd"}, {"peak_rev", "rev"}}) {
    const double peak = medians["bridge"][figure];
    std::fprintf(report, "  peak RSS during bulk %s: %.1f MiB (target <= 16 MiB) %s\n", what.c_str(), peak,
                 verdict(peak <= 16));
  }
  for (const auto& [figure, what] : {std::pair<std::string, std::string>{"rss_kept", "rev"}, {"rss_kept_fwd", "fwd"}}) {
    const double kept = medians["bridge"][figure];
    std::fprintf(report, "  RSS kept after %d idle connections %s closed: %.0f KiB (target <= 1024 KiB) %s\n",
                 o.closed_idle_connections, what.c_str(), kept, verdict(kept <= 1024));
  }
  const double probe = medians["bridge"]["probe_ms"];
  std::fprintf(report, "  --version probe median: %.2f ms (target < 5 ms) %s\n", probe, verdict(probe < 5));
  const int total_runs = o.runs;
  if (failed_connection_runs == 0) {
    std::fprintf(report, "  %d connections: %d/%d intact in every run (%d runs) met\n", o.connections, o.connections,
                 o.connections, total_runs);
  } else {
    std::fprintf(report, "  %d connections: failures in %d of %d runs MISSED\n", o.connections, failed_connection_runs,
                 total_runs);
  }
  auto of = [&](const std::string& path, const std::string& figure) { return medians[path][figure]; };
  // A browser paints at its display's rate: the tunnel must keep that pace, which no tunnel can
  // when frames follow each other as fast as memory copies them (the unpaced rows).
  const double fps_ratio = of("bridge", "paced_fps") / of("direct", "paced_fps");
  std::fprintf(report, "  screencast at %d frames/s, fps bridge/direct: %.3f (target >= 0.95) %s\n", o.cast_fps,
               fps_ratio, verdict(fps_ratio >= 0.95));
  const double cast_p99 = ratio("paced_p99");
  std::fprintf(report, "  screencast at %d frames/s, p99 bridge/openssh: %.3f (target <= 1.0) %s\n", o.cast_fps,
               cast_p99, verdict(cast_p99 <= 1.0));
  if (o.delay_ms > 0) {
    std::fprintf(report, "  wide area, %d ms each way:\n", o.delay_ms);
    std::fprintf(report, "    relay check (delay each way, order, half-close, reset, bound) %s\n",
                 verdict(relay_failures.empty()));
    for (const std::string& failure : relay_failures) std::fprintf(report, "      %s\n", failure.c_str());
    const struct {
      const char* figure;
      const char* label;
      double limit;
      bool at_least;
    } wide_targets[] = {
        {"wa_fb_fwd", "first byte fwd", 1.0, false}, {"wa_fb_rev", "first byte rev", 1.0, false},
        {"wa_page6", "page, 6 at once", 1.0, false}, {"wa_page30", "page, all at once", 1.0, false},
        {"wa_bulk_fwd", "bulk fwd MB/s", 1.0, true}, {"wa_bulk_rev", "bulk rev MB/s", 2.0, true},
    };
    for (const auto& t : wide_targets) {
      const double r = ratio(t.figure);
      std::fprintf(report, "    %s bridge/openssh: %.3f (target %s %.1f) %s\n", t.label, r,
                   t.at_least ? ">=" : "<=", t.limit, verdict(t.at_least ? r >= t.limit : r <= t.limit));
    }
    // A new connection through a tunnel takes two round trips (the channel open, then the
    // request): less than that means the relay did not delay.
    const double floor_ms = 4.0 * o.delay_ms;
    for (const char* path : {"openssh", "bridge"}) {
      const double fwd = of(path, "wa_fb_fwd"), rev = of(path, "wa_fb_rev");
      std::fprintf(report, "    relay delays (%s first bytes %.1f / %.1f ms >= 2 round trips, %.0f ms) %s\n", path, fwd,
                   rev, floor_ms, verdict(fwd >= floor_ms && rev >= floor_ms));
      // Both bulk transfers crossed the relay, or the tunnel did not go through it.
      const double carried = of(path, "wa_relay_mb"), bulk = 2.0 * static_cast<double>(o.bulk_bytes) / 1e6;
      std::fprintf(report, "    relay carried %s's tunnels (%.0f MB >= %.0f MB of bulk) %s\n", path, carried, bulk,
                   verdict(carried >= bulk));
    }
  }
  if (failed_page_loads == 0) {
    std::fprintf(report, "  page-like loads: every resource intact in every run met\n");
  } else {
    std::fprintf(report, "  page-like loads: %d bridge loads with failures MISSED\n", failed_page_loads);
  }
  return 0;
}

// The soak: big hashed transfers both ways through both tunnels at once, then many short proxied
// connections while the bridge's descriptors and memory are watched.
int RunSoak(const Options& o, FILE* report) {
  Targets targets;
  BridgeSession bridge(targets.mixed_port(), {.frame_bytes = o.ws_frame_bytes});
  const Path p = bridge.path();
  bool all_passed = true;
  auto line = [&](bool pass, const std::string& text) {
    all_passed = all_passed && pass;
    std::fprintf(report, "%s %s\n", pass ? "PASS" : "FAIL", text.c_str());
    std::fflush(report);
  };
  std::fprintf(report,
               "soak: %llu MiB each way through each tunnel at once, SHA-256 on both ends; then %d short "
               "proxied connections; then %d short DevTools connections closed %d ms late\n\n",
               static_cast<unsigned long long>(o.soak_bytes >> 20), o.short_connections, o.late_close_connections,
               o.late_close_ms);

  std::string forward_result, reverse_result;
  const auto start = Clock::now();
  std::thread forward([&] { forward_result = Duplex(p.forward_port, o.soak_bytes, 11); });
  reverse_result = Duplex(p.reverse_port, o.soak_bytes, 22);
  forward.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double mb = 4.0 * static_cast<double>(o.soak_bytes) / 1e6;  // two tunnels, both ways
  line(forward_result.empty(), "CDP tunnel duplex " + (forward_result.empty() ? "intact" : forward_result));
  line(reverse_result.empty(), "proxy tunnel duplex " + (reverse_result.empty() ? "intact" : reverse_result));
  char text[160];
  std::snprintf(text, sizeof text, "     %.0f s for both, %.0f MB/s in total", seconds, mb / seconds);
  std::fprintf(report, "%s\n", text);

  // Descriptors close a little after the client's end reaches the bridge: wait for them (bounded).
  const int fds_before = test::OpenFdCount(p.client_pid);
  auto settled_fds = [&] {
    WaitUntil([&] { return test::OpenFdCount(p.client_pid) <= fds_before; }, 30s);
    return test::OpenFdCount(p.client_pid);
  };
  const double rss_before = ResidentKiB(p.client_pid);
  const int first = std::min(1000, o.short_connections);
  const bool first_ok = ShortConnections(p.reverse_port, first);
  const int fds_first = settled_fds();
  const double rss_first = ResidentKiB(p.client_pid);
  const bool rest_ok = ShortConnections(p.reverse_port, o.short_connections - first);
  const int fds_all = settled_fds();
  const double rss_all = ResidentKiB(p.client_pid);
  std::fprintf(report, "\n%-28s %-10s %s\n", "bridge", "open fds", "RSS KiB");
  std::fprintf(report, "%-28s %-10d %.0f\n", "before", fds_before, rss_before);
  std::fprintf(report, "%-28s %-10d %.0f\n", ("after " + std::to_string(first)).c_str(), fds_first, rss_first);
  std::fprintf(report, "%-28s %-10d %.0f\n", ("after " + std::to_string(o.short_connections)).c_str(), fds_all,
               rss_all);
  line(first_ok && rest_ok, std::to_string(o.short_connections) + " short connections echoed");
  line(fds_first <= fds_before && fds_all <= fds_before, "open descriptors came back to " + std::to_string(fds_before));
  // Past the first thousand, allocator caches are warm: growth beyond this is kept per connection.
  constexpr double kAllowedGrowthPerConnectionKiB = 0.25;
  const int later = o.short_connections - first;
  const double growth = rss_all - rss_first;
  std::snprintf(text, sizeof text, "RSS grew %.0f KiB over the last %d connections (allowed %.0f KiB)", growth, later,
                kAllowedGrowthPerConnectionKiB * later);
  line(growth <= kAllowedGrowthPerConnectionKiB * later, text);
  const std::string stopped = bridge.Stop();
  line(stopped.empty(), stopped.empty() ? "the bridge ended with status 0 on SIGINT" : stopped);

  // A wave of short DevTools connections on a platform that answers each channel's close late,
  // as a busy one does: the closed channels pile up in the bridge until their closes come in.
  BridgeSession late(targets.mixed_port(), {.frame_bytes = o.ws_frame_bytes, .late_close_ms = o.late_close_ms});
  const Path lp = late.path();
  const double wave_before = ResidentKiB(lp.client_pid);
  const bool wave_ok = ShortConnections(lp.forward_port, o.late_close_connections);
  const double wave_end = ResidentKiB(lp.client_pid);
  const double wave_peak = StatusKiB(lp.client_pid, "VmHWM:");
  // The wave ends with the last late close; the memory must be back 5 s after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.late_close_ms) + 5s);
  const double wave_after = ResidentKiB(lp.client_pid);
  std::fprintf(report, "\n%d short DevTools connections, each channel's close answered %d ms late\n",
               o.late_close_connections, o.late_close_ms);
  std::fprintf(report, "%-28s %.0f\n%-28s %.0f\n%-28s %.0f\n%-28s %.0f\n", "RSS KiB before", wave_before,
               "RSS KiB at the last", wave_end, "peak RSS KiB", wave_peak, "RSS KiB 5 s after", wave_after);
  line(wave_ok, std::to_string(o.late_close_connections) + " short DevTools connections echoed");
  constexpr double kAllowedAfterWaveKiB = 2048;
  std::snprintf(text, sizeof text, "RSS 5 s after the late closes: %+.0f KiB from the start (allowed %.0f KiB)",
                wave_after - wave_before, kAllowedAfterWaveKiB);
  line(wave_after - wave_before <= kAllowedAfterWaveKiB, text);
  const std::string late_stopped = late.Stop();
  line(late_stopped.empty(), late_stopped.empty() ? "the bridge ended with status 0 on SIGINT" : late_stopped);
  return all_passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options options = ParseOptions(argc, argv);
  // Hundreds of connections at once, each with descriptors on several sides.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  FILE* report = stdout;
  try {
    const int status = options.soak ? RunSoak(options, report) : RunComparison(options, report);
    std::fflush(report);
    return status;
  } catch (const std::exception& e) {
    std::fflush(report);
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
}
