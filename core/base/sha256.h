// SHA-256, one-shot and streaming. The running state of a streaming hash can
// be saved and restored in a stable 108-byte layout (the one Go's
// crypto/sha256 marshals), so a long hash can resume where it stopped:
//   "sha\x03", eight big-endian 32-bit state words, the 64-byte block buffer
//   (unused bytes zero), the big-endian 64-bit count of bytes written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

class Sha256Hasher {
 public:
  static constexpr size_t kStateSize = 108;

  Sha256Hasher();
  void Write(std::string_view data);
  void Write(const void* data, size_t size);
  // The digest of everything written so far; the hasher may keep going.
  Sha256Digest Sum() const;
  void Reset();
  uint64_t BytesWritten() const { return length_; }

  // The running state in the stable layout above.
  std::string MarshalState() const;
  // Replaces the running state. Fails with "sha256: invalid hash state
  // identifier" or "sha256: invalid hash state size" and then leaves the
  // hasher unchanged.
  Status UnmarshalState(std::string_view state);

 private:
  void Block(const uint8_t* p, size_t blocks);

  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

}  // namespace strovia::base
