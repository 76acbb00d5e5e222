#include "core/base/sha256.h"

#include <cstring>

// The low-level SHA-256 calls are deprecated in OpenSSL 3 but remain the
// only way to reach the block function with our own chaining state.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace strovia::base {
namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr char kMagic[] = "sha\x03";

inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, static_cast<uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

Sha256Hasher::Sha256Hasher() { Reset(); }

void Sha256Hasher::Reset() {
  std::memcpy(h_, kInit, sizeof h_);
  std::memset(buffer_, 0, sizeof buffer_);
  buffered_ = 0;
  length_ = 0;
}

void Sha256Hasher::Block(const uint8_t* p, size_t blocks) {
  // libcrypto's block function uses the CPU's SHA instructions where there
  // are some. With an empty buffer, SHA256_Update hands whole blocks straight
  // to it, so only the chaining words of the context matter here; the buffer
  // and length stay ours, which keeps the saved layout independent of it.
  SHA256_CTX ctx;
  static_assert(sizeof ctx.h == sizeof h_);
  SHA256_Init(&ctx);
  std::memcpy(ctx.h, h_, sizeof h_);
  SHA256_Update(&ctx, p, blocks * 64);
  std::memcpy(h_, ctx.h, sizeof h_);
}

void Sha256Hasher::Write(std::string_view data) { Write(data.data(), data.size()); }

void Sha256Hasher::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    size_t take = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    if (buffered_ < sizeof buffer_) return;
    Block(buffer_, 1);
    buffered_ = 0;
  }
  if (size >= 64) {
    Block(p, size / 64);
    p += size / 64 * 64;
    size %= 64;
  }
  if (size > 0) {
    std::memcpy(buffer_, p, size);
    buffered_ = size;
  }
}

Sha256Digest Sha256Hasher::Sum() const {
  Sha256Hasher copy = *this;
  const uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  size_t pad_len = (buffered_ < 56 ? 56 : 120) - buffered_;
  StoreBE64(pad + pad_len, bits);
  copy.Write(pad, pad_len + 8);
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) StoreBE32(digest.data() + 4 * i, copy.h_[i]);
  return digest;
}

std::string Sha256Hasher::MarshalState() const {
  std::string out(kStateSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, kMagic, 4);
  for (int i = 0; i < 8; ++i) StoreBE32(p + 4 + 4 * i, h_[i]);
  std::memcpy(p + 36, buffer_, buffered_);  // the rest stays zero
  StoreBE64(p + 100, length_);
  return out;
}

Status Sha256Hasher::UnmarshalState(std::string_view state) {
  if (state.size() < 4 || state.substr(0, 4) != std::string_view(kMagic, 4)) {
    return Fail(NewError("sha256: invalid hash state identifier"));
  }
  if (state.size() != kStateSize) return Fail(NewError("sha256: invalid hash state size"));
  const auto* p = reinterpret_cast<const uint8_t*>(state.data());
  for (int i = 0; i < 8; ++i) h_[i] = LoadBE32(p + 4 + 4 * i);
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = length << 8 | p[100 + i];
  length_ = length;
  buffered_ = static_cast<size_t>(length % 64);
  std::memset(buffer_, 0, sizeof buffer_);
  std::memcpy(buffer_, p + 36, buffered_);
  return Ok();
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Write(data);
  return h.Sum();
}

}  // namespace strovia::base
