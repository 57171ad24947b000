// A diagnostic report on request: SIGUSR2 writes the live thread count and the heap in use to
// the process-wide log.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace qb {

// Subscribes after one second, then reports once per signal for as long as the process lives.
void RuntimeStats(boost::asio::any_io_executor io);

}  // namespace qb
