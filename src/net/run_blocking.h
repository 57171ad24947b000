// Runs one network flow to its end on the calling thread, for the blocking callers (the REST
// calls come from the main, heartbeat and termination threads at once).
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.h"

namespace qb::net {

// A fresh event loop per call, so concurrent callers share nothing.
template <class T>
Result<T> RunBlocking(boost::asio::awaitable<Result<T>> flow) {
  boost::asio::io_context io;
  std::optional<Result<T>> outcome;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { outcome.emplace(co_await std::move(flow)); },
      [](std::exception_ptr) {});
  io.run();
  if (!outcome) return Error("the network flow ended without a result");
  return std::move(*outcome);
}

}  // namespace qb::net
