// User authentication (RFC 4252): method "none" first, then "password" when the server lists it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "ssh/transport.h"

namespace qb::ssh {

// An error of kind kAuthenticationRefused when the server accepted neither method.
asio::awaitable<Result<>> Authenticate(Transport& transport, const std::string& user, const std::string& password);

}  // namespace qb::ssh
