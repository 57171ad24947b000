#include "log/line_writer.h"

#include <chrono>
#include <ctime>
#include <string>

#include "os/local_time.h"

namespace qb {

std::string LineWriter::Format(std::string_view message) const {
  std::string line;
  line.reserve(message.size() + 21);
  if (flag_ & (kDate | kTime)) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm local = ToLocalTime(now).fields;
    char header[32];
    size_t n = 0;
    if (flag_ & kDate) n += std::strftime(header + n, sizeof header - n, "%Y/%m/%d ", &local);
    if (flag_ & kTime) n += std::strftime(header + n, sizeof header - n, "%H:%M:%S ", &local);
    line.append(header, n);
  }
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void LineWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  out_->Write(line);
}

void LineWriter::SetOutput(std::shared_ptr<OutputSink> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

}  // namespace qb
