#include "ssh/messages.h"

namespace qb::ssh {

namespace {

// Reads the message number; false unless it is `expected`.
bool Open(uint8_t expected, WireReader& r) {
  uint8_t number = 0;
  return r.ReadByte(number) && number == expected;
}

}  // namespace

bool ParseKexInit(ByteSpan payload, KexInitMessage& out) {
  WireReader r(payload);
  ByteSpan cookie;
  uint32_t reserved = 0;
  if (!Open(msg::kKexInit, r) || !r.ReadBytes(16, cookie)) return false;
  for (auto& list : out.lists) r.ReadString(list);
  r.ReadBool(out.first_kex_packet_follows);
  r.ReadUint32(reserved);
  // Later protocol versions may append fields; they are ignored as RFC 4253 section 7.1 allows.
  return r.ok();
}

bool ParseKexReply(ByteSpan payload, KexReplyMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kKexReplyMethod, r)) return false;
  r.ReadString(out.host_key);
  r.ReadString(out.server_public);
  r.ReadString(out.signature);
  return r.Done();
}

bool ParseDisconnect(ByteSpan payload, DisconnectMessage& out) {
  WireReader r(payload);
  std::string_view language;
  if (!Open(msg::kDisconnect, r)) return false;
  r.ReadUint32(out.reason);
  r.ReadString(out.description);
  r.ReadString(language);
  return r.ok();
}

bool ParseServiceAccept(ByteSpan payload, std::string_view& service) {
  WireReader r(payload);
  if (!Open(msg::kServiceAccept, r)) return false;
  r.ReadString(service);
  return r.Done();
}

bool ParseUserauthFailure(ByteSpan payload, UserauthFailureMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kUserauthFailure, r)) return false;
  r.ReadString(out.methods);
  r.ReadBool(out.partial_success);
  return r.Done();
}

bool ParseGlobalRequest(ByteSpan payload, GlobalRequestMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kGlobalRequest, r)) return false;
  r.ReadString(out.name);
  r.ReadBool(out.want_reply);
  return r.ok();  // request-specific data follows
}

bool ParseChannelOpen(ByteSpan payload, ChannelOpenMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kChannelOpen, r)) return false;
  r.ReadString(out.type);
  r.ReadUint32(out.sender);
  r.ReadUint32(out.initial_window);
  r.ReadUint32(out.max_packet);
  if (!r.ok()) return false;
  out.extra = r.Rest();
  return true;
}

bool ParseChannelOpenConfirmation(ByteSpan payload, ChannelOpenConfirmationMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kChannelOpenConfirmation, r)) return false;
  r.ReadUint32(out.recipient);
  r.ReadUint32(out.sender);
  r.ReadUint32(out.initial_window);
  r.ReadUint32(out.max_packet);
  return r.ok();  // channel-type-specific data may follow
}

bool ParseChannelOpenFailure(ByteSpan payload, ChannelOpenFailureMessage& out) {
  WireReader r(payload);
  std::string_view language;
  if (!Open(msg::kChannelOpenFailure, r)) return false;
  r.ReadUint32(out.recipient);
  r.ReadUint32(out.reason);
  r.ReadString(out.description);
  r.ReadString(language);
  return r.ok();
}

bool ParseChannelWindowAdjust(ByteSpan payload, ChannelWindowAdjustMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kChannelWindowAdjust, r)) return false;
  r.ReadUint32(out.recipient);
  r.ReadUint32(out.bytes);
  return r.Done();
}

bool ParseChannelData(ByteSpan payload, ChannelDataMessage& out) {
  WireReader r(payload);
  uint8_t number = 0;
  if (!r.ReadByte(number)) return false;
  if (number != msg::kChannelData && number != msg::kChannelExtendedData) return false;
  r.ReadUint32(out.recipient);
  out.data_type = 0;
  if (number == msg::kChannelExtendedData) r.ReadUint32(out.data_type);
  r.ReadString(out.data);
  return r.Done();
}

bool ParseChannelRequest(ByteSpan payload, ChannelRequestMessage& out) {
  WireReader r(payload);
  if (!Open(msg::kChannelRequest, r)) return false;
  r.ReadUint32(out.recipient);
  r.ReadString(out.type);
  r.ReadBool(out.want_reply);
  return r.ok();  // request-specific data follows
}

bool ParseChannelRecipientOnly(ByteSpan payload, uint32_t& recipient) {
  WireReader r(payload);
  uint8_t number = 0;
  r.ReadByte(number);
  r.ReadUint32(recipient);
  return r.Done();
}

}  // namespace qb::ssh
