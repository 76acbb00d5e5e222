// The importer embeds chunks through the system's one embedder interface,
// which core/llm owns; these names keep the importer's own spelling.
#pragma once

#include "core/llm/embedder.h"

namespace strovia::importer {

using Embedding = llm::Embedding;
using Embedder = llm::Embedder;

}  // namespace strovia::importer
