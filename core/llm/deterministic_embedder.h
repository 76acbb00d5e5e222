// An embedder that needs no model and no network: each vector is derived from
// the text by a keyed hash, so equal version, dimension and text always give
// bit-identical vectors, and another version gives unrelated ones.
//
// Component j of the vector for text T under version V and dimension n is
// read from SHA-256(V, NUL, decimal j, NUL, T): the digest's first four bytes
// as a big-endian u, mapped to x = 2·u/(2^32 − 1) − 1 in [−1, 1]; the vector
// is then scaled to Euclidean norm 1 (up to single-precision rounding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/embedder.h"

namespace strovia::llm {

class DeterministicEmbedder final : public Embedder {
 public:
  // Keeps the values exactly as given; NewDeterministicEmbedder applies the
  // defaults. EmbedTexts fails while the dimension is below 1.
  DeterministicEmbedder(std::string version, int64_t dimensions)
      : version_(std::move(version)), dimensions_(dimensions) {}

  int64_t Dimensions() const override { return dimensions_; }
  // Fails with "embedding dimensions must be positive" for a dimension below
  // 1, and with the context's error once it is done (checked before each text).
  base::Result<std::vector<Embedding>> EmbedTexts(
      const base::Context& ctx, const std::vector<std::string>& texts) const override;
  std::string Version() const override { return version_; }

  // The vector of one text. REQUIRES: Dimensions() >= 1.
  std::vector<float> Vector(std::string_view text) const;

 private:
  std::string version_;
  int64_t dimensions_;
};

// A version blank after trimming white space becomes "deterministic-fake-v1"
// (any other is kept as given); a dimension below 1 becomes 16.
DeterministicEmbedder NewDeterministicEmbedder(std::string_view version, int64_t dimensions);

}  // namespace strovia::llm
