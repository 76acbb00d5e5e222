// The local embedding model: a model file and its manifest installed under
// the data directory, in "models/bge-small-en-v1.5-onnx" (directory 0700,
// files 0600). Opening checks the model file against the manifest's SHA-256;
// the vectors themselves come from the deterministic embedder keyed with the
// manifest's version and dimension, so the model file is checksummed but
// never loaded for inference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/llm/deterministic_embedder.h"
#include "core/llm/embedder.h"

namespace strovia::llm {

// A missing manifest or model file, tested by identity: "local embedding
// model is not installed".
extern const base::Error ErrLocalModelNotInstalled;

// The file "manifest.json" of the model directory. Unknown keys are ignored
// when it is read; the defaults below are filled in by Open.
struct LocalModelManifest {
  std::string ModelID;     // "modelId"; empty: "bge-small-en-v1.5-onnx"
  std::string Version;     // "version"; empty: "onnx-bge-small-en-v1.5-local-v1"
  int64_t Dimensions = 0;  // "dimensions"; below 1: 384
  std::string File;        // "file", relative to the model directory; empty: "model.onnx"
  std::string SHA256;      // "sha256", hex; blank skips the check
  std::string License;     // "license"
};

// The model directory of a data directory (trimmed of white space).
std::string LocalModelDir(std::string_view data_dir);

class LocalModelEmbedder final : public Embedder {
 public:
  // `manifest` with its defaults filled in.
  LocalModelEmbedder(std::string model_dir, LocalModelManifest manifest);

  int64_t Dimensions() const override { return manifest_.Dimensions; }
  base::Result<std::vector<Embedding>> EmbedTexts(
      const base::Context& ctx, const std::vector<std::string>& texts) const override {
    return embedder_.EmbedTexts(ctx, texts);
  }
  std::string Version() const override { return manifest_.Version; }

  const std::string& ModelDir() const { return model_dir_; }
  const LocalModelManifest& Manifest() const { return manifest_; }

 private:
  std::string model_dir_;
  LocalModelManifest manifest_;
  DeterministicEmbedder embedder_;
};

// Reads the manifest, fills its defaults and verifies the model file.
// Errors: "data dir is required"; ErrLocalModelNotInstalled (no manifest or
// no model file); "read local model manifest: %w"; "parse local model
// manifest: %w"; "verify local model: %w"; "local model checksum mismatch:
// got <computed> want <manifest's>" (the digest is compared ignoring case).
base::Result<LocalModelEmbedder> OpenLocalModelEmbedder(std::string_view data_dir);

// Installs the file at model_path as "model.onnx" of the data directory's
// model directory (replacing an earlier one) and writes its manifest with the
// defaults, the license note and the file's digest. Errors: "data dir is
// required"; "model path is required"; the unwrapped error of reading the
// file for its digest; "create local model dir: %w"; "read local model: %w";
// "write local model: %w"; "write local model manifest: %w".
base::Result<LocalModelManifest> WriteLocalModelManifest(std::string_view data_dir,
                                                         std::string_view model_path);

}  // namespace strovia::llm
