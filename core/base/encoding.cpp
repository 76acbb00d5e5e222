/*
 * Converts bytes to and from hex, base64 and percent escapes, and builds content hashes and random
 * identifiers on top of the hex encoder. The decoders for hex and base64 are strict and report the
 * first fault they meet, while percent decoding passes malformed escapes through. Random bytes
 * come from the kernel in SecureRandom, and NewUUID turns sixteen of them into text.
 */
#include "core/base/encoding.h"

#include <unistd.h>

#include <algorithm>

namespace strovia::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error InvalidHexByte(char c) {
  // Without the unsigned cast a byte above 0x7F could turn negative and print wrongly; 0xFF gives
  // U+00FF. Only printable ASCII is shown in quotes as well.
  const auto b = static_cast<unsigned char>(c);
  std::string shown;
  if (b >= 0x20 && b < 0x7F) {
    shown = std::string(" '") + c + "'";
  }
  return Errorf("encoding/hex: invalid byte: U+{:04X}{}", static_cast<unsigned>(b), shown);
}

}  // namespace

bool IsHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool ValidPercentEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: in "%2" the index of the second digit equals the size,
    // so the check fails before reading it.
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte goes to the output and is not looked at again, so "%2541" becomes "%41"
        // and not "A".
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The high half comes first: 0x2F becomes "2f".
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

std::string HexEncode(const Sha256Digest& digest) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // The loop stops short of an unpaired last digit, which leaves i on it for the check below.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    if (hi < 0) return Fail(InvalidHexByte(text[i]));
    int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Fail(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // An invalid byte is reported before the odd length.
    if (HexDigitValue(text[i]) < 0) return Fail(InvalidHexByte(text[i]));
    return Fail(NewError("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* table = alphabet == Base64Alphabet::kURL ? kURL : kStd;
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits that are cut into four groups of six: "Man" is 0x4D616E, which
    // splits into 19, 22, 5 and 46 and gives "TWFu".
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(table[v >> 18 & 0x3F]);
    out.push_back(table[v >> 12 & 0x3F]);
    out.push_back(table[v >> 6 & 0x3F]);
    out.push_back(table[v & 0x3F]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. A single "M" gives 19 and 16, so "TQ" and two padding
    // signs; two bytes give three characters and one sign.
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(table[v >> 18 & 0x3F]);
    out.push_back(table[v >> 12 & 0x3F]);
    if (rest == 2) out.push_back(table[v >> 6 & 0x3F]);
    if (padding == Base64Padding::kPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding) {
  // A reverse table for the chosen alphabet; -1 marks bytes outside it, so "-" is refused in
  // standard text and "+" in URL text.
  int8_t value[256];
  std::fill(std::begin(value), std::end(value), static_cast<int8_t>(-1));
  const char* table = alphabet == Base64Alphabet::kURL ? kURL : kStd;
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(table[i])] = static_cast<int8_t>(i);

  auto illegal = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;           // sextets in the current quantum
  size_t quantum_at = 0;  // input offset of the quantum's first character
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int8_t v = value[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    if (have == 0) quantum_at = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      // The accumulator holds 24 bits at this point, and each cast keeps the lowest eight after
      // the shift.
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // One character carries six bits, too few for a byte. The error points at the "=" that ended the
  // data or, if the text just stops, at the lone character: offset 4 in "TWFuT".
  if (have == 1) return illegal(i < text.size() ? i : quantum_at);
  if (i < text.size()) {
    // Padding: only where a partial quantum needs it, exactly enough of it.
    if (padding == Base64Padding::kRaw || have == 0) return illegal(i);
    // Two characters need two signs and three need one. "TQ=" still lacks one at the end, so the
    // error names offset 3, the length of the text.
    int needed = 4 - have;
    for (; i < text.size() && needed > 0; ++i) {
      if (text[i] == '\r' || text[i] == '\n') continue;
      if (text[i] != '=') return illegal(i);
      --needed;
    }
    if (needed > 0) return illegal(text.size());
    for (; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') return illegal(i);
    }
  } else if (have > 0 && padding == Base64Padding::kPadded) {
    return illegal(quantum_at);
  }
  // Unused low bits of a partial quantum are ignored, as lenient decoders do.
  if (have == 2) {
    // Two characters hold 12 bits, of which the upper eight are the byte: "TQ" is 1232, and
    // shifted by four it is 77, "M". "TR" is 1233 and gives the same byte.
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    // Three characters hold 18 bits: two bytes and two spare bits at the bottom.
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

std::string ContentHash(std::string_view bytes) { return ContentHashText(Sha256(bytes)); }

std::string ContentHashText(const Sha256Digest& digest) { return "sha256:" + HexEncode(digest); }

// Straight from the kernel's random source: OpenSSL's generator seeds from
// it too, and using it would bring OpenSSL's providers into every process.
Status SecureRandom(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // A request for 600 bytes is filled in steps of 256, 256 and 88. If a step fails, the buffer
    // may be partly filled and must not be used.
    const size_t chunk = std::min<size_t>(size, 256);  // getentropy's limit
    if (::getentropy(p, chunk) != 0) {
      return Fail(NewError("secure random source failed"));
    }
    p += chunk;
    size -= chunk;
  }
  return Ok();
}

Result<std::string> NewUUID() {
  std::array<uint8_t, 16> bytes;
  TRY(SecureRandom(bytes.data(), bytes.size()));
  return UUIDFromBytes(bytes);
}

std::string UUIDFromBytes(std::array<uint8_t, 16> b) {
  // The upper half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so the fourth
  // group starts with 8, 9, a or b. The other 122 bits stay as given.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // The 32 digits are cut at 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12, 36 characters
  // with the dashes.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace strovia::base
