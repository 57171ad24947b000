// The SSH wire encodings (RFC 4251 section 5): every parse goes through WireReader, which checks each
// length against what is left, and every message is built with WireWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::ssh {

using ByteSpan = std::span<const uint8_t>;

inline std::string_view AsText(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline ByteSpan AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void StoreBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Reads the fields of one message. After the first failed read every later read fails too, so a
// parser may read all fields and check ok() once at the end.
class WireReader {
 public:
  explicit WireReader(ByteSpan data) : data_(data) {}

  bool ReadByte(uint8_t& out);
  bool ReadBool(bool& out);
  bool ReadUint32(uint32_t& out);
  // A string's bytes, viewed in place.
  bool ReadString(ByteSpan& out);
  bool ReadString(std::string_view& out);
  bool ReadString(std::string& out);
  // An mpint's magnitude without leading zero bytes; negative values and non-minimal encodings
  // are refused.
  bool ReadPositiveMpint(ByteSpan& out);
  bool ReadBytes(size_t n, ByteSpan& out);

  bool ok() const { return ok_; }
  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  ByteSpan Rest() const { return data_.subspan(pos_); }
  // True when every read succeeded and nothing is left over.
  bool Done() const { return ok_ && empty(); }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }

  ByteSpan data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields to a byte vector it does not own, so that buffers keep their capacity.
class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& out) : out_(out) {}

  void Byte(uint8_t v) { out_.push_back(v); }
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Uint32(uint32_t v);
  void String(ByteSpan v);
  void String(std::string_view v) { String(AsBytes(v)); }
  // An unsigned big-endian magnitude as an mpint.
  void Mpint(ByteSpan magnitude);
  void Raw(ByteSpan v) { out_.insert(out_.end(), v.begin(), v.end()); }
  // A name-list from names that are already joined with commas.
  void NameList(std::string_view joined) { String(joined); }

 private:
  std::vector<uint8_t>& out_;
};

// A text from the server made fit for error texts and log lines: at most `max` bytes, with
// anything but printable ASCII replaced by '?'.
std::string Printable(std::string_view text, size_t max = 256);

// True when `name` is one of the comma-separated names of `list`.
bool NameListContains(std::string_view list, std::string_view name);

}  // namespace qb::ssh
