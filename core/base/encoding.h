// Byte encodings: lower-case hex, base64 (standard and URL alphabets, with or
// without padding), the "sha256:<hex>" content-hash text, and random
// version-4-UUID-shaped identifiers from the system's secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/sha256.h"

namespace strovia::base {

std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& digest);
// Either letter case is accepted. Fails with "encoding/hex: odd length hex
// string" or "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

enum class Base64Alphabet { kStandard, kURL };
enum class Base64Padding { kPadded, kRaw };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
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
