/*
 * Turns texts into repeatable unit vectors by hashing. The factory settles version and dimension,
 * EmbedTexts checks the dimension and walks the list, and Vector hashes once per component before
 * scaling. No state is shared between calls, since the hasher lives inside Vector.
 */
#include "core/llm/deterministic_embedder.h"

#include <charconv>
#include <cmath>

#include "core/base/sha256.h"
#include "core/base/text.h"

namespace strovia::llm {

namespace {

constexpr std::string_view kDefaultVersion = "deterministic-fake-v1";
constexpr int64_t kDefaultDimensions = 16;

}  // namespace

std::vector<float> DeterministicEmbedder::Vector(std::string_view text) const {
  std::vector<float> vec(static_cast<size_t>(dimensions_));
  base::Sha256Hasher hasher;
  static constexpr char kNul = '\0';
  char index[24];
  double sum = 0;
  for (int64_t j = 0; j < dimensions_; ++j) {
    hasher.Reset();
    hasher.Write(version_);
    // The NUL ends the version: without it, version "v" at index 12 and version "v1" at index 2
    // would both hash "v12" before the text.
    hasher.Write(&kNul, 1);
    auto [end, ec] = std::to_chars(index, index + sizeof(index), j);
    (void)ec;  // 24 bytes hold every int64
    hasher.Write(index, static_cast<size_t>(end - index));
    hasher.Write(&kNul, 1);
    hasher.Write(text);
    const base::Sha256Digest digest = hasher.Sum();
    const uint32_t u = uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 |
                       uint32_t{digest[2]} << 8 | uint32_t{digest[3]};
    double x = static_cast<double>(u) / 4294967295.0;
    x = x + x;
    x = x - 1;
    vec[static_cast<size_t>(j)] = static_cast<float>(x);
    // Sums the double x, not the stored float, and rounds once per step; a separate multiply and
    // add could change the last bits of the scale.
    sum = std::fma(x, x, sum);
  }
  if (sum > 0) {
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& v : vec) v *= scale;
  }
  return vec;
}

base::Result<std::vector<Embedding>> DeterministicEmbedder::EmbedTexts(
    const base::Context& ctx, const std::vector<std::string>& texts) const {
  // Checked before the loop, so an empty list fails too.
  if (dimensions_ <= 0) {
    return base::Fail(base::NewError("embedding dimensions must be positive"));
  }
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    out.push_back(Embedding{text, Vector(text)});
  }
  return out;
}

DeterministicEmbedder NewDeterministicEmbedder(std::string_view version, int64_t dimensions) {
  std::string v(version);
  if (base::TrimSpace(v).empty()) v = kDefaultVersion;
  if (dimensions < 1) dimensions = kDefaultDimensions;
  return DeterministicEmbedder(std::move(v), dimensions);
}

}  // namespace strovia::llm
