// The SSH connection as the local listeners see it: a source of new channels.
#pragma once

#include <memory>

#include "ssh/connection.h"
#include "tunnel/channel_opener.h"

namespace qb::session {

class SshChannelOpener final : public tunnel::ChannelOpener {
 public:
  explicit SshChannelOpener(std::shared_ptr<ssh::Connection> connection) : connection_(std::move(connection)) {}

  boost::asio::awaitable<Result<std::shared_ptr<net::ByteStream>>> OpenChannel(std::string type,
                                                                               std::string extra) override {
    auto channel = co_await connection_->OpenChannel(std::move(type), std::move(extra));
    if (!channel) co_return std::move(channel).error();
    co_return std::shared_ptr<net::ByteStream>(std::move(channel).value());
  }

 private:
  std::shared_ptr<ssh::Connection> connection_;
};

}  // namespace qb::session
