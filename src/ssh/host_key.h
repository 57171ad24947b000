// Server host-key algorithms: the table, and the check of the server's signature over the
// exchange hash.
#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "ssh/wire.h"

namespace qb::ssh {

struct HostKeySpec {
  std::string_view name;      // the algorithm negotiated
  std::string_view key_type;  // the name inside the key blob
  const char* digest;         // hash signed by the key (null for Ed25519)
  const char* curve;          // ECDSA curve id inside the blob, or null
};

// In order of preference.
std::span<const HostKeySpec> SupportedHostKeys();

// Checks that `key_blob` is a well-formed key of `spec` and that `signature_blob` is its valid
// signature of `data`.
Result<> VerifyHostKeySignature(const HostKeySpec& spec, ByteSpan key_blob, ByteSpan signature_blob, ByteSpan data);

}  // namespace qb::ssh
