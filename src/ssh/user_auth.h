// User authentication (RFC 4252): method "none" first, then "password" when the server lists it.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "ssh/transport.h"

namespace qb::ssh {

// An error of kind kAuthenticationRefused when the server accepted neither method. On success,
// the round trip of the service request: the server's first answer after the key exchange,
// which needs no work of it, so it measures the path.
asio::awaitable<Result<std::chrono::steady_clock::duration>> Authenticate(Transport& transport, const std::string& user,
                                                                          const std::string& password);

}  // namespace qb::ssh
