// Byte encodings: lower-case hex, percent escapes, base64 (standard and URL
// alphabets, with or without padding), the "sha256:<hex>" content-hash text,
// and random version-4-UUID-shaped identifiers from the system's secure random
// source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/sha256.h"

namespace strovia::base {

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }
// Every byte is a hexadecimal digit of either case; "" is not hex.
bool IsHex(std::string_view text);

std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& digest);
// Either letter case is accepted. Fails with "encoding/hex: odd length hex
// string" or "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

// Every "%" starts an escape of two hexadecimal digits ("%2F", "%2f").
bool ValidPercentEscapes(std::string_view text);
// "%XX" escapes (either case) decoded to their byte; a "%" that does not start
// a full escape is kept as it is. "+" stays "+": a query's blank is the
// caller's business.
std::string PercentDecode(std::string_view text);

enum class Base64Alphabet { kStandard, kURL };
enum class Base64Padding { kPadded, kRaw };

std::string Base64Encode(std::string_view bytes,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         Base64Padding padding = Base64Padding::kPadded);
// Strict: the padding must be as chosen; line breaks ("\r", "\n") are
// skipped. Fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                 Base64Padding padding = Base64Padding::kPadded);

// "sha256:" followed by the lower-case hex SHA-256 of the bytes.
std::string ContentHash(std::string_view bytes);
std::string ContentHashText(const Sha256Digest& digest);

// Fills the buffer from the system's secure random source.
Status SecureRandom(void* buffer, size_t size);
// 16 random bytes with the version-4 and variant bits set, written
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex.
Result<std::string> NewUUID();
std::string UUIDFromBytes(std::array<uint8_t, 16> bytes);

}  // namespace strovia::base
