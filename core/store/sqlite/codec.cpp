#include "core/store/sqlite/codec.h"

#include <bit>
#include <limits>

#include "core/base/json/json.h"

namespace strovia::sqlite::internal {

std::string EncodeTime(const base::Time& t) { return base::EncodeArchiveTime(t); }

std::string EncodeOptionalTime(const base::Time& t) {
  return t.IsZero() ? std::string() : base::EncodeArchiveTime(t);
}

base::Time DecodeTime(std::string_view text) { return base::DecodeArchiveTime(text); }

// The stored JSON codecs are the JSON module's: one escaping and one set of
// reading rules for every stored map and list.
std::string EncodeStringMap(const schema::StringMap& m) { return json::EncodeStringMap(m); }
schema::StringMap DecodeStringMap(std::string_view text) { return json::DecodeStringMap(text); }
std::string EncodeStringList(const schema::TextList& list) { return json::EncodeStringList(list); }
schema::TextList DecodeStringList(std::string_view text) { return json::DecodeStringList(text); }

base::Result<int64_t> EncodeUint64(uint64_t v, std::string_view what) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Fail(base::Errorf("{} {} exceeds int64", what, v));
  }
  return static_cast<int64_t>(v);
}

base::Result<std::string> EncodeFloat32Vector(const std::vector<float>& v) {
  if (v.empty()) return base::Fail(base::NewError("vector is required"));
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

base::Result<std::vector<float>> DecodeFloat32Vector(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % 4 != 0) {
    return base::Fail(base::Errorf("invalid vector byte length {}", bytes.size()));
  }
  std::vector<float> v(bytes.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    }
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

}  // namespace strovia::sqlite::internal
