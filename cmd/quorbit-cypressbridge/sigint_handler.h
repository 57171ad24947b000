// The termination path: the first interrupt or termination signal closes the session and ends
// the process with status 0; later signals are ignored while the session closes.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/cypress_client.h"

namespace qb {

void SetupSigIntHandler(std::shared_ptr<CypressClient> client, boost::asio::any_io_executor io);

}  // namespace qb
