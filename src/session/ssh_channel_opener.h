// The tunnel's SSH connection as the local listeners see it: a source of new channels. A
// connection that arrives while the tunnel is down waits a while for it to come back.
#pragma once

#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/go_format.h"
#include "session/tunnel_slot.h"
#include "tunnel/channel_opener.h"

namespace qb::session {

// How long a local connection waits for its tunnel to come back before it is closed.
inline constexpr Duration kWaitForTunnel = std::chrono::seconds(10);

class SshChannelOpener final : public tunnel::ChannelOpener {
 public:
  // `name` names the tunnel in the error of a connection that waited in vain.
  SshChannelOpener(std::shared_ptr<TunnelSlot> slot, const Clock& clock, std::string_view name)
      : slot_(std::move(slot)), clock_(clock), name_(name) {}

  boost::asio::awaitable<Result<std::shared_ptr<net::ByteStream>>> OpenChannel(std::string type,
                                                                               std::string extra) override {
    auto connection = co_await slot_->WaitUp(clock_, kWaitForTunnel);
    if (!connection) co_return Errorf("the %s tunnel is down", name_);
    auto channel = co_await connection->OpenChannel(std::move(type), std::move(extra));
    if (!channel) co_return std::move(channel).error();
    co_return std::shared_ptr<net::ByteStream>(std::move(channel).value());
  }

 private:
  std::shared_ptr<TunnelSlot> slot_;
  const Clock& clock_;
  std::string_view name_;
};

}  // namespace qb::session
