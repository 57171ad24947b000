// Bytes of key material, wiped when they are released.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

namespace qb::ssh {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    Wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  // Grows without leaving copies behind: the old storage is wiped before it is freed.
  void Append(const uint8_t* data, size_t n) {
    if (bytes_.size() + n > bytes_.capacity()) {
      std::vector<uint8_t> bigger;
      bigger.reserve((bytes_.size() + n) * 2);
      bigger.assign(bytes_.begin(), bytes_.end());
      Wipe();
      bytes_ = std::move(bigger);
    }
    bytes_.insert(bytes_.end(), data, data + n);
  }
  void Resize(size_t n) {
    if (n > bytes_.capacity()) {
      SecretBytes bigger;
      bigger.bytes_.reserve(n);
      bigger.Append(bytes_.data(), bytes_.size());
      *this = std::move(bigger);
    }
    bytes_.resize(n);
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void Wipe() {
    bytes_.resize(bytes_.capacity());  // within capacity: no reallocation
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace qb::ssh
