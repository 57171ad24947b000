#include "ssh/wire.h"

#include <cstring>

namespace qb::ssh {

bool WireReader::ReadByte(uint8_t& out) {
  if (!ok_ || remaining() < 1) return Fail();
  out = data_[pos_++];
  return true;
}

bool WireReader::ReadBool(bool& out) {
  uint8_t v = 0;
  if (!ReadByte(v)) return false;
  out = v != 0;
  return true;
}

bool WireReader::ReadUint32(uint32_t& out) {
  if (!ok_ || remaining() < 4) return Fail();
  out = LoadBigEndian32(data_.data() + pos_);
  pos_ += 4;
  return true;
}

bool WireReader::ReadBytes(size_t n, ByteSpan& out) {
  if (!ok_ || remaining() < n) return Fail();
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool WireReader::ReadString(ByteSpan& out) {
  uint32_t n = 0;
  if (!ReadUint32(n)) return false;
  return ReadBytes(n, out);
}

bool WireReader::ReadString(std::string_view& out) {
  ByteSpan bytes;
  if (!ReadString(bytes)) return false;
  out = AsText(bytes);
  return true;
}

bool WireReader::ReadString(std::string& out) {
  std::string_view view;
  if (!ReadString(view)) return false;
  out.assign(view);
  return true;
}

bool WireReader::ReadPositiveMpint(ByteSpan& out) {
  ByteSpan bytes;
  if (!ReadString(bytes)) return false;
  if (bytes.empty()) {
    out = bytes;
    return true;
  }
  if (bytes[0] & 0x80) return Fail();  // negative
  // A leading zero is only allowed to keep the sign bit clear.
  if (bytes[0] == 0 && (bytes.size() == 1 || !(bytes[1] & 0x80))) return Fail();
  out = bytes[0] == 0 ? bytes.subspan(1) : bytes;
  return true;
}

void WireWriter::Uint32(uint32_t v) {
  uint8_t b[4];
  StoreBigEndian32(b, v);
  out_.insert(out_.end(), b, b + 4);
}

void WireWriter::String(ByteSpan v) {
  Uint32(static_cast<uint32_t>(v.size()));
  Raw(v);
}

void WireWriter::Mpint(ByteSpan magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  const ByteSpan digits = magnitude.subspan(skip);
  const bool pad = !digits.empty() && (digits[0] & 0x80);
  Uint32(static_cast<uint32_t>(digits.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  Raw(digits);
}

std::string Printable(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  if (text.size() > max) out += "...";
  return out;
}

bool NameListContains(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace qb::ssh
