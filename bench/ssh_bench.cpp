// Measures the SSH client against OpenSSH's ssh client on the same loads over loopback: bulk
// transfer through one channel, and small round trips. Each client forwards local TCP ports
// through its SSH connection to the same sink and echo servers, so both do the same work:
// read a local socket, seal packets, write them to the server, and back.
//
//   ours:         local port -> tunnel::Pipe -> qb::ssh channel "direct-tcpip" -> Go server -> target
//   ours>sshd:    the same client over TCP to sshd, logged in with a password
//   ours-ws>sshd: the same over our WebSocket client, through a WebSocket relay to sshd, as the
//                 bridge reaches the platform
//   openssh:      local port -> ssh -L -> sshd -> target
//   ... rev:      the other way, as the bridge's proxy tunnel: sshd listens (tcpip-forward,
//                 ssh -R) and the client joins each forwarded-tcpip channel to the target
//
// The client's CPU time is its thread's (ours) or its process's (ssh) run time, read from the
// kernel's per-thread and per-process CPU clocks around each phase.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_support.h"
#include "common/no_throw.h"
#include "net/tcp_stream.h"
#include "ssh/connection.h"
#include "ssh/wire.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "tunnel/pipe.h"
#include "tunnel/websocket_byte_stream.h"
#include "tunnel/websocket_dial.h"
#include "ws_relay.h"

extern char** environ;

// Allocations made by the client's thread: operator new and OpenSSL's allocator, counted while
// the thread is marked.
namespace {
thread_local bool t_count_allocations = false;
std::atomic<uint64_t> g_allocations{0};

inline void CountAllocation() {
  if (t_count_allocations) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* CountedMalloc(size_t n) {
  CountAllocation();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* CountedAlignedMalloc(size_t n, std::align_val_t align) {
  CountAllocation();
  const size_t a = static_cast<size_t>(align);
  void* p = std::aligned_alloc(a, (std::max<size_t>(n, 1) + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return CountedMalloc(n); }
void* operator new[](size_t n) { return CountedMalloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) { return CountedAlignedMalloc(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return CountedAlignedMalloc(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace qb::bench;
namespace asio = boost::asio;
namespace test = qb::test;
using tcp = asio::ip::tcp;
using qb::kNoThrow;

void* OpensslMalloc(size_t n, const char*, int) {
  CountAllocation();
  return std::malloc(n);
}
void* OpensslRealloc(void* p, size_t n, const char*, int) {
  CountAllocation();
  return std::realloc(p, n);
}
void OpensslFree(void* p, const char*, int) { std::free(p); }

qb::net::IoContextAcceptor ListenLoopback(asio::io_context& io) {
  return qb::net::IoContextAcceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// Voluntary context switches of a task (times it waited for something), from /proc.
struct TaskCounters {
  uint64_t switches = 0;
};

TaskCounters ReadTaskCounters(const std::string& proc_dir) {
  TaskCounters c;
  std::istringstream status(ReadFile(proc_dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) c.switches = std::stoull(line.substr(24));
  }
  return c;
}

// --- One SSH client forwarding two local ports: ours or OpenSSH's. ---

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual int sink_port() const = 0;
  virtual int echo_port() const = 0;
  // CPU seconds the client used so far.
  virtual double CpuSeconds() const = 0;
  // The client's /proc directory (its thread's, for ours).
  virtual std::string ProcDir() const = 0;
};

// Where our client connects, and how it logs in.
struct OurServer {
  int port = 0;
  bool websocket = false;  // through our WebSocket client to a WebSocketRelay on `port`
  std::string user{};
  std::string password{};
  // The other way round, as the bridge's proxy tunnel: the server listens (tcpip-forward) and
  // opens a forwarded-tcpip channel per connection, which our client joins to the target.
  bool reverse = false;
};

// Our client on its own thread, with its own event loop, as the bridge runs it.
class OurForwarder final : public Forwarder {
 public:
  OurForwarder(const OurServer& server, int sink_target, int echo_target)
      : sink_(ListenLoopback(io_)),
        echo_(ListenLoopback(io_)),
        remote_sink_port_(server.reverse ? test::FreePort() : 0),
        remote_echo_port_(server.reverse ? test::FreePort() : 0) {
    asio::co_spawn(io_, Run(server, sink_target, echo_target), asio::detached);
    thread_ = std::thread([this] {
      t_count_allocations = true;
      tid_ = gettid();
      io_.run();
    });
    pthread_setname_np(thread_.native_handle(), "ours-client");  // for profilers
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
    if (!WaitUntil([this] { return ready_.load() != 0; })) Die("our client did not connect in time");
    if (ready_.load() < 0) Die("our client could not connect to its server");
    if (server.reverse &&
        !WaitUntil([this] { return test::Listening(remote_sink_port_) && test::Listening(remote_echo_port_); })) {
      Die("the server did not listen on the ports our client asked it to forward");
    }
  }
  ~OurForwarder() override {
    if (connection_) (void)connection_->Close();
    io_.stop();
    thread_.join();
  }
  int sink_port() const override { return remote_sink_port_ ? remote_sink_port_ : sink_.local_endpoint().port(); }
  int echo_port() const override { return remote_echo_port_ ? remote_echo_port_ : echo_.local_endpoint().port(); }
  double CpuSeconds() const override { return Seconds(cpu_clock_); }
  std::string ProcDir() const override { return "/proc/self/task/" + std::to_string(tid_.load()); }

 private:
  // The byte stream to the server: TCP, or a WebSocket connection as the bridge dials it.
  asio::awaitable<std::unique_ptr<qb::net::ByteStream>> Dial(const OurServer& server) {
    if (server.websocket) {
      // Named first: GCC 12 destroys temporaries of a co_await expression twice.
      std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/";
      qb::tunnel::WebSocketDialOptions options;
      auto ws = co_await qb::tunnel::DialWebSocket(std::move(url), std::move(options));
      if (!ws) {
        std::fprintf(stderr, "ssh_bench: %s\n", ws.error().text().c_str());
        co_return nullptr;
      }
      co_return std::make_unique<qb::tunnel::WebSocketByteStream>(std::move(*ws), nullptr);
    }
    qb::net::IoContextSocket socket(io_);
    auto [ec] = co_await socket.async_connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.port)}, kNoThrow);
    if (ec) co_return nullptr;
    co_return std::make_unique<qb::net::TcpStream>(std::move(socket));
  }

  asio::awaitable<void> Run(OurServer server, int sink_target, int echo_target) {
    std::unique_ptr<qb::net::ByteStream> stream = co_await Dial(server);
    if (!stream) {
      ready_ = -1;
      co_return;
    }
    qb::ssh::ClientSettings config;
    // The platform's own version line; sshd takes only "SSH-2.0-" ones (RFC 4253 section 4.2).
    config.client_version = server.user.empty() ? "SSH-quorbit-v0.1-client" : "SSH-2.0-quorbit-bench";
    config.user = server.user;
    config.password = server.password;
    config.verify_host_key = [](std::span<const uint8_t>) -> qb::Result<> { return qb::Ok(); };
    auto connection = co_await qb::ssh::Connection::Handshake(std::move(stream), config);
    if (!connection) {
      std::fprintf(stderr, "ssh_bench: %s\n", connection.error().text().c_str());
      ready_ = -1;
      co_return;
    }
    connection_ = *connection;
    if (server.reverse) {
      for (const int port : {remote_sink_port_, remote_echo_port_}) {
        (void)connection_->SendGlobalRequest("tcpip-forward", AddressAndPort(port));
      }
      asio::co_spawn(io_, AcceptReverse(sink_target, echo_target), asio::detached);
    } else {
      asio::co_spawn(io_, Forward(sink_, sink_target), asio::detached);
      asio::co_spawn(io_, Forward(echo_, echo_target), asio::detached);
    }
    ready_ = 1;
  }

  // 127.0.0.1 and `port` as the requests of RFC 4254 section 7.1 carry them.
  static std::vector<uint8_t> AddressAndPort(int port) {
    std::vector<uint8_t> data;
    qb::ssh::WireWriter w(data);
    w.String("127.0.0.1");
    w.Uint32(static_cast<uint32_t>(port));
    return data;
  }

  asio::awaitable<void> AcceptReverse(int sink_target, int echo_target) {
    while (std::optional<qb::ssh::IncomingChannel> incoming = co_await connection_->NextIncomingChannel()) {
      // forwarded-tcpip names the port that was connected first (RFC 4254 section 7.2).
      qb::ssh::WireReader r(qb::ssh::AsBytes(incoming->extra_data()));
      std::string_view address;
      uint32_t port = 0;
      r.ReadString(address);
      r.ReadUint32(port);
      const int target = static_cast<int>(port) == remote_sink_port_ ? sink_target : echo_target;
      asio::co_spawn(io_, JoinReverse(std::move(*incoming), target), asio::detached);
    }
  }

  asio::awaitable<void> JoinReverse(qb::ssh::IncomingChannel incoming, int target) {
    qb::net::IoContextSocket socket(io_);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(target)},
                                              kNoThrow);
    if (ec) {
      co_await incoming.Reject(qb::ssh::kOpenConnectFailed);
      co_return;
    }
    auto channel = co_await incoming.Accept();
    if (!channel) co_return;
    co_await qb::tunnel::Pipe(std::make_shared<qb::net::TcpStream>(std::move(socket)), *channel, bulk_, nullptr);
  }

  asio::awaitable<void> Forward(qb::net::IoContextAcceptor& acceptor, int target) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, Join(std::move(socket), target), asio::detached);
    }
  }

  // The request of a "direct-tcpip" channel (RFC 4254 section 7.2).
  static std::string DirectTcpip(int target) {
    std::vector<uint8_t> extra = AddressAndPort(target);
    const std::vector<uint8_t> origin = AddressAndPort(0);
    extra.insert(extra.end(), origin.begin(), origin.end());
    return std::string(extra.begin(), extra.end());
  }

  asio::awaitable<void> Join(qb::net::IoContextSocket socket, int target) {
    auto channel = co_await connection_->OpenChannel("direct-tcpip", DirectTcpip(target));
    if (!channel) {
      std::fprintf(stderr, "ssh_bench: %s\n", channel.error().text().c_str());
      co_return;
    }
    co_await qb::tunnel::Pipe(std::make_shared<qb::net::TcpStream>(std::move(socket)), *channel, bulk_, nullptr);
  }

  asio::io_context io_;
  qb::net::IoContextAcceptor sink_;
  qb::net::IoContextAcceptor echo_;
  int remote_sink_port_;
  int remote_echo_port_;
  std::shared_ptr<qb::ssh::Connection> connection_;
  std::shared_ptr<qb::tunnel::BulkBuffers> bulk_ = std::make_shared<qb::tunnel::BulkBuffers>();
  std::atomic<int> ready_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
  clockid_t cpu_clock_{};
};

struct OpensshSetup {
  int sshd_port = 0;
  std::string key;
  std::string work_dir;
};

class OpensshForwarder final : public Forwarder {
 public:
  // `reverse`: -R, so that sshd listens and ssh connects to the targets.
  OpensshForwarder(const OpensshSetup& setup, const std::string& cipher, const std::string& mac, int sink_target,
                   int echo_target, bool reverse = false)
      : sink_port_(test::FreePort()), echo_port_(test::FreePort()), log_(setup.work_dir + "/ssh-client.log") {
    const std::string way = reverse ? "-R" : "-L";
    child_.emplace(OpensshCommand(
        setup.sshd_port, setup.key, log_,
        {"-c", cipher, "-m", mac, way, Forward(sink_port_, sink_target), way, Forward(echo_port_, echo_target)}));
    if (!WaitUntil(
            [&] { return !child_->Running() || (test::Listening(sink_port_) && test::Listening(echo_port_)); }) ||
        !child_->Running()) {
      Die("ssh did not forward its ports in time:\n" + ReadFile(log_));
    }
    clock_getcpuclockid(child_->pid(), &cpu_clock_);
    const std::string log = ReadFile(log_);
    if (log.find("kex: client->server cipher: " + cipher) == std::string::npos) {
      Die("ssh negotiated another cipher than " + cipher + ":\n" + log);
    }
  }
  int sink_port() const override { return sink_port_; }
  int echo_port() const override { return echo_port_; }
  double CpuSeconds() const override { return Seconds(cpu_clock_); }
  std::string ProcDir() const override { return "/proc/" + std::to_string(child_->pid()); }

 private:
  static std::string Forward(int local, int target) {
    return "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(target);
  }

  int sink_port_;
  int echo_port_;
  std::string log_;
  std::optional<test::ChildProcess> child_;
  clockid_t cpu_clock_{};
};

// --- The loads. ---

struct BulkResult {
  double mb_per_s = 0;
  double cpu_s_per_gib = 0;
  double allocations_per_packet = 0;
  double switches_per_mib = 0;
};

BulkResult Bulk(Forwarder& f, uint64_t bytes) {
  std::vector<uint8_t> block(256 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const TaskCounters counters_before = ReadTaskCounters(f.ProcDir());
  const double cpu_before = f.CpuSeconds();
  const auto start = Clock::now();
  test::LoopbackClient sink(f.sink_port());
  if (!sink.connected()) Die("cannot connect to the forwarded sink");
  uint64_t sent = 0;
  uint64_t allocations_at_quarter = 0;
  uint64_t allocations_at_three_quarters = 0;
  while (sent < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
    if (!sink.SendBytes(block.data(), n)) Die("bulk write failed");
    sent += n;
    if (sent == bytes / 4) allocations_at_quarter = g_allocations.load();
    if (sent == bytes / 4 * 3) allocations_at_three_quarters = g_allocations.load();
  }
  sink.EndSending();
  uint8_t answer[8];
  if (!sink.ReceiveExactly(answer, sizeof answer)) Die("the sink did not answer");
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = f.CpuSeconds() - cpu_before;
  const TaskCounters counters_after = ReadTaskCounters(f.ProcDir());
  sink.Close();
  const uint64_t received = BigEndian64(answer);
  if (received != bytes) Die("the sink received " + std::to_string(received) + " bytes, not " + std::to_string(bytes));
  BulkResult r;
  r.mb_per_s = static_cast<double>(bytes) / 1e6 / elapsed;
  r.cpu_s_per_gib = cpu / (static_cast<double>(bytes) / (1ull << 30));
  // Channel data travels in packets of at most 32 KiB.
  const double packets = static_cast<double>(bytes / 2) / qb::ssh::kChannelMaxPacket;
  const double mib = static_cast<double>(bytes) / (1 << 20);
  r.switches_per_mib = static_cast<double>(counters_after.switches - counters_before.switches) / mib;
  r.allocations_per_packet = static_cast<double>(allocations_at_three_quarters - allocations_at_quarter) / packets;
  return r;
}

struct RoundTripResult {
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us_per_trip = 0;
};

RoundTripResult RoundTrips(Forwarder& f, int count, size_t size) {
  test::LoopbackClient echo(f.echo_port());
  if (!echo.connected()) Die("cannot connect to the forwarded echo");
  const double cpu_before = f.CpuSeconds();
  const std::vector<double> micros = TimedRoundTrips(echo, count, size);
  const double cpu = f.CpuSeconds() - cpu_before;
  echo.Close();
  if (micros.empty()) Die("round trip failed or the echo changed the bytes");
  RoundTripResult r;
  r.p50_us = micros[micros.size() / 2];
  r.p99_us = micros[micros.size() * 99 / 100];
  r.cpu_us_per_trip = cpu * 1e6 / (count + kWarmUpTrips);
  return r;
}

struct Sample {
  BulkResult bulk;
  RoundTripResult trips;
};

struct Options {
  std::string go_server;
  OpensshSetup openssh;
  std::vector<std::string> ciphers = {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  std::string mac = "hmac-sha2-256-etm@openssh.com";
  int runs = 3;
  uint64_t bulk_bytes = 1ull << 30;
  int round_trips = 20000;
  size_t trip_size = 300;
  std::string only;  // "ours" or "openssh" to run one side
  // A password login to sshd for our client (bench/run.sh makes it); none: no sshd rows for it.
  std::string sshd_user;
  std::string sshd_password;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--go-server")
      o.go_server = v;
    else if (k == "--sshd-port")
      o.openssh.sshd_port = std::stoi(v);
    else if (k == "--ssh-key")
      o.openssh.key = v;
    else if (k == "--work-dir")
      o.openssh.work_dir = v;
    else if (k == "--ciphers") {
      o.ciphers.clear();
      std::stringstream s(v);
      for (std::string c; std::getline(s, c, ',');) o.ciphers.push_back(c);
    } else if (k == "--runs")
      o.runs = std::stoi(v);
    else if (k == "--bulk-mib")
      o.bulk_bytes = std::stoull(v) << 20;
    else if (k == "--round-trips")
      o.round_trips = std::stoi(v);
    else if (k == "--only")
      o.only = v;
    else if (k == "--sshd-user")
      o.sshd_user = v;
    else if (k == "--sshd-password-file") {
      o.sshd_password = ReadFile(v);
      while (!o.sshd_password.empty() && o.sshd_password.back() == '\n') o.sshd_password.pop_back();
    } else
      Die("unknown option " + k);
  }
  if (o.only != "openssh" && o.go_server.empty()) Die("--go-server is required");
  if (o.only != "ours" && (o.openssh.sshd_port == 0 || o.openssh.key.empty() || o.openssh.work_dir.empty())) {
    Die("--sshd-port, --ssh-key and --work-dir are required");
  }
  return o;
}

// The Go server with only `cipher` on offer, so that it is what gets negotiated; `more` flags.
struct GoServer {
  GoServer(const std::string& binary, const std::string& cipher, std::vector<std::string> more = {})
      : process(Argv(binary, cipher, std::move(more))), port(process.port()) {}
  static std::vector<std::string> Argv(const std::string& binary, const std::string& cipher,
                                       std::vector<std::string> more) {
    std::vector<std::string> argv = {binary, "-ciphers", cipher};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  test::PeerProcess process;
  int port;
};

}  // namespace

int main(int argc, char** argv) {
  CRYPTO_set_mem_functions(OpensslMalloc, OpensslRealloc, OpensslFree);
  signal(SIGPIPE, SIG_IGN);
  Options options = ParseOptions(argc, argv);
  if (options.openssh.work_dir.empty()) options.openssh.work_dir = "/tmp";
  // The pipe announces itself on standard output; the report goes to the original one.
  FILE* report = fdopen(dup(1), "w");
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);

  Targets targets;
  std::fprintf(report, "bulk: %llu MiB through one channel; round trips: %d x %zu bytes; %d runs each\n",
               static_cast<unsigned long long>(options.bulk_bytes >> 20), options.round_trips, options.trip_size,
               options.runs);
  std::fprintf(report, "figures: median [min-max] over the runs\n\n");
  std::fflush(report);

  struct Row {
    std::string cipher, client;
    std::vector<Sample> samples;
  };
  std::vector<Row> rows;
  for (const std::string& cipher : options.ciphers) {
    Row ours{cipher, "ours", {}};
    Row ours_sshd{cipher, "ours>sshd", {}};
    Row ours_ws_sshd{cipher, "ours-ws>sshd", {}};
    Row ours_ws_sshd_rev{cipher, "ours-ws>sshd rev", {}};
    Row openssh_go{cipher, "ssh>go", {}};
    Row openssh{cipher, "openssh", {}};
    Row openssh_rev{cipher, "openssh rev", {}};
    // sshd offers both ciphers and our client takes the first it knows, which is this one.
    const bool to_sshd = options.only != "openssh" && !options.sshd_user.empty() && cipher == "aes128-gcm@openssh.com";
    auto measure = [&](Forwarder& f) {
      return Sample{Bulk(f, options.bulk_bytes), RoundTrips(f, options.round_trips, options.trip_size)};
    };
    for (int run = 0; run < options.runs; ++run) {
      if (options.only != "openssh") {
        GoServer server(options.go_server, cipher);
        OurForwarder f({.port = server.port}, targets.sink_port(), targets.echo_port());
        ours.samples.push_back(measure(f));
      }
      if (to_sshd) {
        const OurServer sshd{
            .port = options.openssh.sshd_port, .user = options.sshd_user, .password = options.sshd_password};
        OurForwarder f(sshd, targets.sink_port(), targets.echo_port());
        ours_sshd.samples.push_back(measure(f));
      }
      for (const bool reverse : {false, true}) {
        if (!to_sshd) break;
        qb::bench::WebSocketRelay relay(options.openssh.sshd_port);
        OurForwarder f({.port = relay.port(),
                        .websocket = true,
                        .user = options.sshd_user,
                        .password = options.sshd_password,
                        .reverse = reverse},
                       targets.sink_port(), targets.echo_port());
        (reverse ? ours_ws_sshd_rev : ours_ws_sshd).samples.push_back(measure(f));
      }
      if (options.only.empty()) {
        // OpenSSH's client against the same Go server: tells the client's share from the server's.
        GoServer server(options.go_server, cipher, {"-user", "root", "-authorized-key", options.openssh.key + ".pub"});
        OpensshSetup to_go = options.openssh;
        to_go.sshd_port = server.port;
        OpensshForwarder f(to_go, cipher, options.mac, targets.sink_port(), targets.echo_port());
        openssh_go.samples.push_back(measure(f));
      }
      if (options.only != "ours") {
        OpensshForwarder f(options.openssh, cipher, options.mac, targets.sink_port(), targets.echo_port());
        openssh.samples.push_back(measure(f));
      }
      if (to_sshd && options.only.empty()) {
        OpensshForwarder f(options.openssh, cipher, options.mac, targets.sink_port(), targets.echo_port(), true);
        openssh_rev.samples.push_back(measure(f));
      }
      std::fprintf(stderr, "  %s run %d done\n", cipher.c_str(), run + 1);
    }
    for (const Row* row : {&ours, &ours_sshd, &ours_ws_sshd, &ours_ws_sshd_rev, &openssh_go, &openssh, &openssh_rev}) {
      if (!row->samples.empty()) rows.push_back(*row);
    }
  }

  auto figure = [](const Row& row, double (*get)(const Sample&)) {
    std::vector<double> v;
    for (const auto& s : row.samples) v.push_back(get(s));
    return SpreadOf(v);
  };
  std::fprintf(report, "%-30s %-17s %-22s %-22s %-22s %-22s %-22s %s\n", "cipher", "client", "bulk MB/s", "CPU s/GiB",
               "rtt p50 us", "rtt p99 us", "CPU us/trip", "allocs/packet");
  std::vector<std::string> detail;
  std::map<std::string, std::map<std::string, double>> medians;
  for (const Row& row : rows) {
    const Spread mbps = figure(row, [](const Sample& s) { return s.bulk.mb_per_s; });
    const Spread cpu = figure(row, [](const Sample& s) { return s.bulk.cpu_s_per_gib; });
    const Spread p50 = figure(row, [](const Sample& s) { return s.trips.p50_us; });
    const Spread p99 = figure(row, [](const Sample& s) { return s.trips.p99_us; });
    const Spread trip_cpu = figure(row, [](const Sample& s) { return s.trips.cpu_us_per_trip; });
    const Spread allocs = figure(row, [](const Sample& s) { return s.bulk.allocations_per_packet; });
    std::fprintf(report, "%-30s %-17s %-22s %-22s %-22s %-22s %-22s %s\n", row.cipher.c_str(), row.client.c_str(),
                 Format(mbps, "%.0f").c_str(), Format(cpu, "%.3f").c_str(), Format(p50, "%.0f").c_str(),
                 Format(p99, "%.0f").c_str(), Format(trip_cpu, "%.1f").c_str(),
                 row.client.starts_with("ours") ? Format(allocs, "%.3f").c_str() : "-");
    const Spread switches = figure(row, [](const Sample& s) { return s.bulk.switches_per_mib; });
    detail.push_back(row.cipher + " " + row.client + ": voluntary context switches per MiB " +
                     Format(switches, "%.1f"));
    auto& m = medians[row.cipher + " " + row.client];
    m["mbps"] = mbps.median;
    m["cpu"] = cpu.median;
    m["p50"] = p50.median;
    m["p99"] = p99.median;
    m["trip_cpu"] = trip_cpu.median;
  }
  std::fprintf(report, "\nbulk phase, client side:\n");
  for (const auto& line : detail) std::fprintf(report, "  %s\n", line.c_str());
  if (options.only.empty()) {
    std::fprintf(report,
                 "\nratios of medians: ours over OpenSSH's client with sshd and with the same Go server, and\n"
                 "ours on sshd, over TCP and through the WebSocket relay, over OpenSSH's client on that sshd\n"
                 "(below 1 is better for CPU and latency, above 1 for MB/s)\n");
    std::fprintf(report, "%-30s %-32s %-10s %-10s %-10s %-10s %s\n", "cipher", "pair", "MB/s", "CPU/GiB", "p50", "p99",
                 "CPU/trip");
    const std::pair<const char*, const char*> pairs[] = {{"ours", "openssh"},
                                                         {"ours", "ssh>go"},
                                                         {"ours>sshd", "openssh"},
                                                         {"ours-ws>sshd", "openssh"},
                                                         {"ours-ws>sshd rev", "openssh rev"}};
    for (const std::string& cipher : options.ciphers) {
      for (const auto& [mine, other] : pairs) {
        if (!medians.contains(cipher + " " + mine) || !medians.contains(cipher + " " + other)) continue;
        auto& a = medians[cipher + " " + mine];
        auto& b = medians[cipher + " " + other];
        std::fprintf(report, "%-30s %-32s %-10.2f %-10.2f %-10.2f %-10.2f %.2f\n", cipher.c_str(),
                     (std::string(mine) + " / " + other).c_str(), a["mbps"] / b["mbps"], a["cpu"] / b["cpu"],
                     a["p50"] / b["p50"], a["p99"] / b["p99"], a["trip_cpu"] / b["trip_cpu"]);
      }
    }
  }
  std::fprintf(report, "\nallocations by our client's thread over the whole run: %llu\n",
               static_cast<unsigned long long>(g_allocations.load()));
  std::fclose(report);
  return 0;
}
