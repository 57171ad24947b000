// The SSH message parsers on arbitrary payloads: every parser, the algorithm negotiation on a
// parsed KEXINIT, and the host-key and signature parsing behind the exchange-hash check.
#include <cstddef>
#include <cstdint>

#include "ssh/host_key.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::ssh;
  const ByteSpan payload(data, size);

  KexInitMessage kexinit;
  if (ParseKexInit(payload, kexinit)) (void)Negotiate(kexinit);
  KexReplyMessage reply;
  if (ParseKexReply(payload, reply)) {
    for (const HostKeySpec& spec : SupportedHostKeys()) {
      (void)VerifyHostKeySignature(spec, reply.host_key, reply.signature, reply.server_public);
    }
  }
  DisconnectMessage disconnect;
  (void)ParseDisconnect(payload, disconnect);
  std::string_view service;
  (void)ParseServiceAccept(payload, service);
  UserauthFailureMessage failure;
  if (ParseUserauthFailure(payload, failure)) (void)NameListContains(failure.methods, "password");
  GlobalRequestMessage global;
  (void)ParseGlobalRequest(payload, global);
  ChannelOpenMessage open;
  (void)ParseChannelOpen(payload, open);
  ChannelOpenConfirmationMessage confirmation;
  (void)ParseChannelOpenConfirmation(payload, confirmation);
  ChannelOpenFailureMessage open_failure;
  (void)ParseChannelOpenFailure(payload, open_failure);
  ChannelWindowAdjustMessage adjust;
  (void)ParseChannelWindowAdjust(payload, adjust);
  ChannelDataMessage channel_data;
  (void)ParseChannelData(payload, channel_data);
  ChannelRequestMessage request;
  (void)ParseChannelRequest(payload, request);
  uint32_t recipient = 0;
  (void)ParseChannelRecipientOnly(payload, recipient);

  // The input as the server's public value of one key agreement (picked by its first byte:
  // starting an agreement costs a key generation).
  if (size > 0) {
    const auto methods = SupportedKex();
    auto agreement = StartKeyAgreement(methods[data[0] % methods.size()]);
    SecretBytes shared;
    if (agreement) (void)(*agreement)->Agree(payload.subspan(1), shared);
  }
  return 0;
}
