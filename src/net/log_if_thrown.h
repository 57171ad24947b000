// The completion of every coroutine the bridge starts with co_spawn. Errors are values here, so
// an exception that ends a coroutine is a fault: it is never dropped, but written to the
// process-wide log with what the coroutine was, and whatever the coroutine owned is ended:
//
//   asio::co_spawn(io, Serve(channel), net::LogIfThrown("proxy channel", [channel] { channel->Close(); }));
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "log/outside_text.h"
#include "log/process_log.h"

namespace qb::net {

class LogIfThrown {
 public:
  // `what` names the coroutine in the log line; `end_owned`, when given, runs after the line.
  explicit LogIfThrown(std::string what, std::function<void()> end_owned = {})
      : what_(std::move(what)), end_owned_(std::move(end_owned)) {}

  // The coroutine's result, if it has one, is not used.
  template <class... Result>
  void operator()(const std::exception_ptr& thrown, Result&&...) const {
    if (!thrown) return;
    ProcessLog::Get().Printf("<ERROR> %s ended by an unexpected exception: %s", what_, Describe(thrown));
    if (end_owned_) end_owned_();
  }

 private:
  static std::string Describe(const std::exception_ptr& thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return EscapeControls(e.what());
    } catch (...) {
      return "not a std::exception";
    }
  }

  std::string what_;
  std::function<void()> end_owned_;
};

}  // namespace qb::net
