// The seam between the archive and whatever turns texts into vectors: the
// importer embeds chunks through it, search and questions embed queries.
// Vectors are stored under the embedder's version and are only ever compared
// with vectors of the same version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace strovia::llm {

struct Embedding {
  std::string Text;           // the text as it was given
  std::vector<float> Vector;  // Dimensions() long
};

// Implementations are immutable after construction and may be shared by
// several threads.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The length of every vector.
  virtual int64_t Dimensions() const = 0;
  // One embedding per text, in the same order, or an error; stops between
  // texts once ctx is done and returns its error (no partial list).
  virtual base::Result<std::vector<Embedding>> EmbedTexts(
      const base::Context& ctx, const std::vector<std::string>& texts) const = 0;
  // The name under which the vectors are stored.
  virtual std::string Version() const = 0;
};

}  // namespace strovia::llm
