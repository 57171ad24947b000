// The prefixed two-level logger of all client code.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/go_format.h"
#include "log/line_writer.h"

namespace qb {

class Logger {
 public:
  // NewLogger: date and time on every line; both levels off.
  Logger(std::shared_ptr<OutputSink> sink, std::string prefix)
      : Logger(std::move(sink), std::move(prefix), LineWriter::kStandard) {}
  // NewLoggerFlag: the line header as `flag` asks.
  Logger(std::shared_ptr<OutputSink> sink, std::string prefix, int flag)
      : sink_(sink), prefix_(std::move(prefix)), line_(std::make_unique<LineWriter>(sink, flag)) {}

  Logger(Logger&&) noexcept = default;
  Logger& operator=(Logger&&) noexcept = default;

  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if (!info_) return;
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    WriteLine(format, list);
  }

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (!debug_) return;
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    WriteLine(format, list);
  }

  // An error reading "<prefix>: <message>"; writes nothing.
  template <class... Args>
  Error Errorf(std::string_view format, const Args&... args) const {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    return MakeError(PrefixedFormat(format), list);
  }

  const std::string& Prefix() const { return prefix_; }

  // A logger on the same output whose prefix gains ": " and the formatted label; it copies the
  // levels as they are now.
  template <class... Args>
  Logger Fork(std::string_view format, const Args&... args) const {
    Logger child(sink_, Sprintf(std::string("%s: ").append(format), prefix_, args...));
    child.info_ = info_;
    child.debug_ = debug_;
    return child;
  }

  void set_info(bool on) { info_ = on; }
  void set_debug(bool on) { debug_ = on; }

 private:
  // The prefix is part of the format, as in every line this logger writes.
  std::string PrefixedFormat(std::string_view format) const { return std::string(prefix_).append(": ").append(format); }
  void WriteLine(std::string_view format, std::span<const FormatArg> args) const {
    line_->Output(FormatArgs(PrefixedFormat(format), args));
  }

  std::shared_ptr<OutputSink> sink_;
  std::string prefix_;
  std::unique_ptr<LineWriter> line_;
  bool info_ = false;
  bool debug_ = false;
};

}  // namespace qb
