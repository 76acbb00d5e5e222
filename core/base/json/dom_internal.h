// Internal: the flat storage behind Document and Value. Not part of the API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/value.h"

namespace strovia::json::internal {

enum SlotFlag : uint8_t {
  kDecoded = 1,   // string text lives in Storage::strings (escapes or bad UTF-8)
  kFraction = 2,  // number has a fraction or an exponent
  kNegative = 4,  // number starts with '-'
};

// One value (or object key) in preorder. Containers are followed by their
// children; an object's children alternate key, value.
struct Slot {
  Kind kind;
  uint8_t flags;
  uint32_t begin;  // raw byte range [begin, end) in Storage::input
  uint32_t end;
  // string: offset and length of the decoded text (in input or strings);
  // container: number of elements or members, and the index after its subtree;
  // bool: a = 0 or 1.
  uint32_t a;
  uint32_t b;
};

struct Storage {
  std::string input;
  std::string strings;
  std::vector<Slot> slots;
  std::vector<uint32_t> stack;  // open containers while parsing
  bool parsed = false;

  std::string_view Text(const Slot& s) const {
    const std::string& base = (s.flags & kDecoded) ? strings : input;
    return std::string_view(base.data() + s.a, s.b);
  }
  // Index of the slot after the subtree rooted at i.
  uint32_t Next(uint32_t i) const {
    const Slot& s = slots[i];
    return (s.kind == Kind::kArray || s.kind == Kind::kObject) ? s.b : i + 1;
  }
};

struct ValueAccess {
  // The raw token of the key of a member, given the member's value (an
  // object's key slot comes right before its value's).
  static std::string_view RawKey(const Value& member_value) {
    const Slot& k = member_value.storage_->slots[member_value.index_ - 1];
    return std::string_view(member_value.storage_->input).substr(k.begin, k.end - k.begin);
  }
};

// UTF-8 sequence length at p[0..n) under Go's rules (no surrogates, no
// overlongs, nothing past U+10FFFF); 0 when invalid. REQUIRES: n > 0 and
// p[0] >= 0x80.
int ValidSequence(const unsigned char* p, size_t n);

}  // namespace strovia::json::internal
