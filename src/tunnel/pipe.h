// Joins two byte streams in both directions until one side ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.h"
#include "tunnel/output_hook.h"
#include "tunnel/read_buffers.h"

namespace qb::tunnel {

struct PipeCounts {
  int64_t sent = 0;      // bytes written to dst, copied from src
  int64_t received = 0;  // bytes written to src, copied from dst
};

// How long the open direction of a half-closed pipe may carry nothing before the pipe is closed.
// Long enough for any slow answer to a finished request (servers and proxies give up on a
// request after one to five minutes) and for long polls; short enough that a far end which
// never answers nor closes cannot pile up connections.
inline constexpr std::chrono::steady_clock::duration kHalfClosedIdleLimit = std::chrono::minutes(5);

// Copies each way until a direction ends. The end of one side's stream is passed on as a
// half-close, and the answer the other way still gets through; both streams are closed, exactly
// once, when both directions have ended, at once when one fails (an error or a failed write),
// or when one direction has ended and the other has moved no byte for `half_closed_idle`.
// Returns once both copies have ended; writes "In pipe" and "in close" through `output` around
// the work. Both streams must run on the caller's executor.
//
// A direction that waits for data holds a small buffer only; a large one is lent from `bulk`
// while data is there to be read, so that idle connections cost little memory.
boost::asio::awaitable<PipeCounts> Pipe(std::shared_ptr<net::ByteStream> src, std::shared_ptr<net::ByteStream> dst,
                                        std::shared_ptr<BulkBuffers> bulk, OutputHook output,
                                        std::chrono::steady_clock::duration half_closed_idle = kHalfClosedIdleLimit);

}  // namespace qb::tunnel
