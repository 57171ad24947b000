#include "common/base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace qb {

std::string Base64(std::string_view bytes) {
  // Whole groups of three bytes per call keep the output one unbroken text and each length
  // within OpenSSL's int.
  constexpr size_t kChunk = 3 * 16384;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock ends each piece with a NUL
  size_t written = 0;
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - pos);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                                   static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace qb
