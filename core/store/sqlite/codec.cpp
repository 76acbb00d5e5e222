#include "core/store/sqlite/codec.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/base/text.h"

namespace strovia::sqlite::internal {

std::string EncodeTime(const base::Time& t) { return base::EncodeArchiveTime(t); }

std::string EncodeOptionalTime(const base::Time& t) {
  return t.IsZero() ? std::string() : base::EncodeArchiveTime(t);
}

base::Time DecodeTime(std::string_view text) { return base::DecodeArchiveTime(text); }

namespace {

// ---- writing: the system's JSON string escaping ----

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (r.value == 0xFFFD && r.width == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  out.push_back('"');
}

// ---- reading: just enough JSON for an object or array of strings ----

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Consume(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }

  // A JSON string at the cursor, decoded: escapes resolved, invalid bytes
  // and lone surrogates read as U+FFFD.
  bool String(std::string& out) {
    out.clear();
    if (!Consume('"')) return false;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      base::Rune r = base::DecodeRune(s_, i_);
      if (r.value == 0xFFFD && r.width == 1) {
        base::AppendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(i_, static_cast<size_t>(r.width)));
      }
      i_ += static_cast<size_t>(r.width);
    }
    return false;
  }

 private:
  bool Escape(std::string& out) {
    if (i_ + 1 >= s_.size()) return false;
    char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int32_t hi = Hex4();
    if (hi < 0) return false;
    if (hi >= 0xD800 && hi < 0xDC00) {
      // A high surrogate pairs only with an escaped low one that follows.
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        size_t save = i_;
        i_ += 2;
        int32_t lo = Hex4();
        if (lo < 0) return false;
        if (lo >= 0xDC00 && lo < 0xE000) {
          base::AppendRune(out, static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)));
          return true;
        }
        i_ = save;  // the second escape stands on its own
      }
      base::AppendRune(out, 0xFFFD);
      return true;
    }
    if (hi >= 0xDC00 && hi < 0xE000) {
      base::AppendRune(out, 0xFFFD);
      return true;
    }
    base::AppendRune(out, static_cast<char32_t>(hi));
    return true;
  }

  int32_t Hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string EncodeStringMap(const schema::StringMap& m) {
  // std::map iterates in byte order of its keys already.
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, k);
    out.push_back(':');
    AppendQuoted(out, v);
  }
  out.push_back('}');
  return out;
}

schema::StringMap DecodeStringMap(std::string_view text) {
  schema::StringMap m;
  Reader r(text);
  if (!r.Consume('{')) return {};
  std::string key, value;
  if (!r.Consume('}')) {
    do {
      if (!r.String(key) || !r.Consume(':') || !r.String(value)) return {};
      m.insert_or_assign(key, value);
    } while (r.Consume(','));
    if (!r.Consume('}')) return {};
  }
  if (!r.AtEnd()) return {};
  return m;
}

std::string EncodeStringList(const schema::TextList& list) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendQuoted(out, list[i]);
  }
  out.push_back(']');
  return out;
}

schema::TextList DecodeStringList(std::string_view text) {
  schema::TextList list;
  Reader r(text);
  if (!r.Consume('[')) return {};
  std::string item;
  if (!r.Consume(']')) {
    do {
      if (!r.String(item)) return {};
      list.push_back(item);
    } while (r.Consume(','));
    if (!r.Consume(']')) return {};
  }
  if (!r.AtEnd()) return {};
  return list;
}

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
