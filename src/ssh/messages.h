// Message numbers (RFC 4250) and the parsers of every message the client receives. Parsers view
// the payload in place; each returns false for a malformed message.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ssh/wire.h"

namespace qb::ssh {

namespace msg {
inline constexpr uint8_t kDisconnect = 1;
inline constexpr uint8_t kIgnore = 2;
inline constexpr uint8_t kUnimplemented = 3;
inline constexpr uint8_t kDebug = 4;
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kExtInfo = 7;
inline constexpr uint8_t kKexInit = 20;
inline constexpr uint8_t kNewKeys = 21;
inline constexpr uint8_t kKexInitMethod = 30;   // KEXDH_INIT and KEX_ECDH_INIT
inline constexpr uint8_t kKexReplyMethod = 31;  // KEXDH_REPLY and KEX_ECDH_REPLY
inline constexpr uint8_t kUserauthRequest = 50;
inline constexpr uint8_t kUserauthFailure = 51;
inline constexpr uint8_t kUserauthSuccess = 52;
inline constexpr uint8_t kUserauthBanner = 53;
inline constexpr uint8_t kUserauthPasswdChangereq = 60;
inline constexpr uint8_t kGlobalRequest = 80;
inline constexpr uint8_t kRequestSuccess = 81;
inline constexpr uint8_t kRequestFailure = 82;
inline constexpr uint8_t kChannelOpen = 90;
inline constexpr uint8_t kChannelOpenConfirmation = 91;
inline constexpr uint8_t kChannelOpenFailure = 92;
inline constexpr uint8_t kChannelWindowAdjust = 93;
inline constexpr uint8_t kChannelData = 94;
inline constexpr uint8_t kChannelExtendedData = 95;
inline constexpr uint8_t kChannelEof = 96;
inline constexpr uint8_t kChannelClose = 97;
inline constexpr uint8_t kChannelRequest = 98;
inline constexpr uint8_t kChannelSuccess = 99;
inline constexpr uint8_t kChannelFailure = 100;
}  // namespace msg

// Disconnect reason codes (RFC 4250 section 4.2.2) that the client sends.
namespace disconnect {
inline constexpr uint32_t kProtocolError = 2;
inline constexpr uint32_t kKeyExchangeFailed = 3;
inline constexpr uint32_t kMacError = 5;
inline constexpr uint32_t kHostKeyNotVerifiable = 9;
inline constexpr uint32_t kByApplication = 11;
inline constexpr uint32_t kNoMoreAuthMethods = 14;
}  // namespace disconnect

struct KexInitMessage {
  // The ten name-lists in wire order: kex, host key, cipher c2s, s2c, MAC c2s, s2c, compression
  // c2s, s2c, languages c2s, s2c.
  std::array<std::string_view, 10> lists;
  bool first_kex_packet_follows = false;

  std::string_view kex() const { return lists[0]; }
  std::string_view host_key() const { return lists[1]; }
  std::string_view cipher_c2s() const { return lists[2]; }
  std::string_view cipher_s2c() const { return lists[3]; }
  std::string_view mac_c2s() const { return lists[4]; }
  std::string_view mac_s2c() const { return lists[5]; }
  std::string_view compression_c2s() const { return lists[6]; }
  std::string_view compression_s2c() const { return lists[7]; }
};
bool ParseKexInit(ByteSpan payload, KexInitMessage& out);

// KEXDH_REPLY and KEX_ECDH_REPLY share one shape; the server value is the raw contents of a
// string (ECDH) or an mpint (DH).
struct KexReplyMessage {
  ByteSpan host_key;
  ByteSpan server_public;
  ByteSpan signature;
};
bool ParseKexReply(ByteSpan payload, KexReplyMessage& out);

struct DisconnectMessage {
  uint32_t reason = 0;
  std::string_view description;
};
bool ParseDisconnect(ByteSpan payload, DisconnectMessage& out);

bool ParseServiceAccept(ByteSpan payload, std::string_view& service);

struct UserauthFailureMessage {
  std::string_view methods;
  bool partial_success = false;
};
bool ParseUserauthFailure(ByteSpan payload, UserauthFailureMessage& out);

struct GlobalRequestMessage {
  std::string_view name;
  bool want_reply = false;
};
bool ParseGlobalRequest(ByteSpan payload, GlobalRequestMessage& out);

struct ChannelOpenMessage {
  std::string_view type;
  uint32_t sender = 0;
  uint32_t initial_window = 0;
  uint32_t max_packet = 0;
  ByteSpan extra;
};
bool ParseChannelOpen(ByteSpan payload, ChannelOpenMessage& out);

struct ChannelOpenConfirmationMessage {
  uint32_t recipient = 0;
  uint32_t sender = 0;
  uint32_t initial_window = 0;
  uint32_t max_packet = 0;
};
bool ParseChannelOpenConfirmation(ByteSpan payload, ChannelOpenConfirmationMessage& out);

struct ChannelOpenFailureMessage {
  uint32_t recipient = 0;
  uint32_t reason = 0;
  std::string_view description;
};
bool ParseChannelOpenFailure(ByteSpan payload, ChannelOpenFailureMessage& out);

struct ChannelWindowAdjustMessage {
  uint32_t recipient = 0;
  uint32_t bytes = 0;
};
bool ParseChannelWindowAdjust(ByteSpan payload, ChannelWindowAdjustMessage& out);

// CHANNEL_DATA, and CHANNEL_EXTENDED_DATA with its data type code.
struct ChannelDataMessage {
  uint32_t recipient = 0;
  uint32_t data_type = 0;
  ByteSpan data;
};
bool ParseChannelData(ByteSpan payload, ChannelDataMessage& out);

struct ChannelRequestMessage {
  uint32_t recipient = 0;
  std::string_view type;
  bool want_reply = false;
};
bool ParseChannelRequest(ByteSpan payload, ChannelRequestMessage& out);

// CHANNEL_EOF, CHANNEL_CLOSE, CHANNEL_SUCCESS and CHANNEL_FAILURE: only a recipient.
bool ParseChannelRecipientOnly(ByteSpan payload, uint32_t& recipient);

}  // namespace qb::ssh
