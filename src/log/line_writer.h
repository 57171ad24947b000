// Formats whole log lines with their date and time header and writes each in one piece.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/writer.h"

namespace qb {

class LineWriter {
 public:
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;
  static constexpr int kStandard = kDate | kTime;

  LineWriter(std::shared_ptr<OutputSink> out, int flag) : out_(std::move(out)), flag_(flag) {}

  // Writes "YYYY/MM/DD hh:mm:ss " (as the flag asks), the message and a line end unless the
  // message already ends with one.
  void Output(std::string_view message) { Write(Format(message)); }

  // The whole line Output would write for `message`.
  std::string Format(std::string_view message) const;
  // Writes a line made by Format.
  void Write(std::string_view line);

  void SetOutput(std::shared_ptr<OutputSink> out);

 private:
  std::mutex mu_;
  std::shared_ptr<OutputSink> out_;
  int flag_;
};

}  // namespace qb
