#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/descriptors.h"

namespace qb::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::map<std::string, std::string> BaseEnvironment() {
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

ChildProcess::ChildProcess(const ProcessOptions& options) {
  int out_ends[2];
  int err_ends[2];
  if (NewPipe(out_ends) != 0) throw std::runtime_error("pipe failed");
  out_pipe_.Reset(out_ends[0]);
  const FileDescriptor out_write(out_ends[1]);
  if (NewPipe(err_ends) != 0) throw std::runtime_error("pipe failed");
  err_pipe_.Reset(err_ends[0]);
  const FileDescriptor err_write(err_ends[1]);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args = options.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(err_write.get(), STDERR_FILENO);
    ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  read_output_ = options.read_output;
  // Always drained, as a real caller does: a child must never stall on a full pipe.
  reader_ = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() {
  if (!result_) Wait(std::chrono::milliseconds(0));
}

void ChildProcess::ReadOutput() {
  const int out_fd = out_pipe_.get();
  int fds_open[2] = {out_fd, err_pipe_.get()};
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    bool left_unread = false;
    for (int fd : fds_open) {
      if (fd == out_fd && !read_output_) {
        left_unread = true;
      } else if (fd >= 0) {
        fds[n++] = {fd, POLLIN, 0};
      }
    }
    if (n == 0 && !left_unread) break;
    const int ready = ::poll(fds, n, 50);
    if (ready == 0 && stop_reading_) break;  // the child has ended and nothing more is coming
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got > 0) {
        (fds[i].fd == out_fd ? out_ : err_).append(buf, static_cast<size_t>(got));
      } else {
        for (int& fd : fds_open) {
          if (fd == fds[i].fd) fd = -1;
        }
      }
      output_changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  reading_ended_ = true;
  output_changed_.notify_all();
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  output_changed_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || reading_ended_; });
  return out_.find(text) != std::string::npos;
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void ChildProcess::Signal(int signal_number) {
  if (!result_) ::kill(pid_, signal_number);
}

bool ChildProcess::Running() const {
  if (result_) return false;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (result_) return *result_;
  const auto deadline = Clock::now() + limit;
  ProcessResult result;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  // A grandchild may still hold the pipes: take what is there and stop.
  read_output_ = true;
  stop_reading_ = true;
  reader_.join();
  out_pipe_.Reset();
  err_pipe_.Reset();
  if (WIFEXITED(status) && !result.timed_out) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = Out();
  result.err = Err();
  result_ = result;
  return result;
}

ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds limit) {
  ChildProcess child(options);
  return child.Wait(limit);
}

int OpenFdCount(int pid) {
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++n;
  }
  return pid == 0 ? n - 1 : n;  // our own count holds the directory stream's descriptor
}

bool Catches(int pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
  }
  return false;
}

int FreePort() {
  const FileDescriptor listener(NewTcpSocket());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

}  // namespace qb::test
