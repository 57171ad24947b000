#include "support/io_thread.h"

#include <stdexcept>

namespace qb::test {

void IoThread::ThrowOverdue() { throw std::runtime_error("I/O work did not end in time"); }

void RunCoroutine(const std::function<boost::asio::awaitable<void>()>& body, std::chrono::milliseconds limit) {
  IoThread io;
  io.Run(body(), limit);
}

}  // namespace qb::test
