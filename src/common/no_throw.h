// The completion token of the Asio calls that coroutines await here: a failure comes back as an
// error code in the result tuple, never as an exception, since errors are values at every step.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qb
