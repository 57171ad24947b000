// Joins two byte streams in both directions until one side ends.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.h"

namespace qb::tunnel {

struct PipeCounts {
  int64_t sent = 0;      // bytes written to dst, copied from src
  int64_t received = 0;  // bytes written to src, copied from dst
};

// Copies each way through a 32 KiB buffer. The end of one side's stream is passed on as a
// half-close, and the answer the other way still gets through; both streams are closed, exactly
// once, when both directions have ended, or at once when one fails (an error or a failed
// write). Returns once both copies have ended; writes "In pipe" and "in close" to standard
// output around the work. Both streams must run on the caller's executor.
boost::asio::awaitable<PipeCounts> Pipe(std::shared_ptr<net::ByteStream> src,
                                        std::shared_ptr<net::ByteStream> dst);

}  // namespace qb::tunnel
