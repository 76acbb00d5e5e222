// The search copy of the chunk embeddings: vectors gathered by embedding
// version, dimension and block of 256 chunk row ids into one row each
// (chunk_vector_blocks), quantized to 8 bits with what bounds the error, so a
// fused search reads a few hundred rows instead of one per chunk and
// computes exact similarities only for the chunks that may rank.
//
// chunk_embeddings stays the record of truth. Triggers mark a block stale in
// chunk_vector_stale, for the version written, whenever anything changes an
// embedding of its chunks, and for every version when one of its chunks is
// deleted, whichever program writes; this store rebuilds stale blocks at the
// end of its own write transactions, and a search reads a stale block's
// embeddings directly. A block whose embeddings cannot be
// quantized (a malformed or non-finite vector) is stored as a marker row of
// dimension 0 that sends the search to those rows as well.
//
// Not for use outside core/store/sqlite.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite::internal {

inline constexpr int kVectorBlockShift = 8;  // 256 chunk row ids per block
inline constexpr int64_t VectorBlockOf(int64_t chunk_rowid) {
  return chunk_rowid >> kVectorBlockShift;
}

// One vector as a block keeps it, relative to its Euclidean norm |a|:
// a[i] / |a| ~ scale * codes[i], and the Euclidean length of the difference
// is at most residual.
struct QuantizedVector {
  uint8_t offset = 0;  // chunk row id within the block
  float scale = 0;
  float residual = 0;
  std::vector<int8_t> codes;
};

enum class Quantized {
  kVector,
  kZero,       // all zeros: never similar to anything, takes no part in search
  kNotFinite,  // a value that is infinite or not a number: cannot be bounded
};
// Fills `out` (but its offset) when the result is kVector.
Quantized QuantizeVector(const std::vector<float>& v, QuantizedVector& out);

// Format 1: a format byte, then for n vectors of d dimensions, as arrays:
// offsets u8[n], scales f32[n], residuals f32[n], codes i8[n*d] (vector by
// vector), numbers little-endian.
std::string EncodeVectorBlock(int64_t dimensions, const std::vector<QuantizedVector>& vectors);

// A view of an encoded block; valid while the bytes live. Parse fails (false)
// on any other format or a size that does not fit the dimension.
class VectorBlockView {
 public:
  bool Parse(std::string_view data, int64_t dimensions);
  size_t size() const { return n_; }
  uint8_t offset(size_t i) const { return static_cast<uint8_t>(offsets_[i]); }
  float scale(size_t i) const { return Load<float>(scales_, i); }
  float residual(size_t i) const { return Load<float>(residuals_, i); }
  const int8_t* codes(size_t i) const {
    return reinterpret_cast<const int8_t*>(codes_) + i * static_cast<size_t>(d_);
  }

 private:
  template <typename T>
  static T Load(const char* base, size_t i) {
    T v;
    std::memcpy(&v, base + i * sizeof(T), sizeof(T));
    return v;
  }
  size_t n_ = 0;
  int64_t d_ = 0;
  const char *offsets_ = nullptr, *scales_ = nullptr, *residuals_ = nullptr, *codes_ = nullptr;
};

// Rebuilds up to `max_blocks` stale blocks (a block counted once per version
// marked), newest first, in the caller's write transaction. Failures:
// "refresh vector blocks: %w".
base::Status RefreshVectorBlocks(Conn& conn, int max_blocks);
inline constexpr int kVectorBlocksPerWrite = 32;

}  // namespace strovia::sqlite::internal
