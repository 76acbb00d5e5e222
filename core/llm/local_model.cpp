/*
 * Installs a model file with a manifest describing it, and later opens that pair as an embedder.
 * Installing hashes the source, copies it, then records the digest in the manifest. Opening goes
 * the other way: it reads the manifest, fills gaps, hashes the file the manifest names and
 * compares. Both sides find the directory through LocalModelDir and share FillDefaults, so they
 * agree on names and dimension.
 */
#include "core/llm/local_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace strovia::llm {

const base::Error ErrLocalModelNotInstalled =
    base::NewSentinel("local embedding model is not installed");

// The argument is unnamed because only its type matters: it selects this table of keys for the
// manifest. Renaming a key would leave the values in manifests already installed unread.
constexpr auto JsonFields(const LocalModelManifest*) {
  return std::tuple{json::Field{"modelId", &LocalModelManifest::ModelID},
                    json::Field{"version", &LocalModelManifest::Version},
                    json::Field{"dimensions", &LocalModelManifest::Dimensions},
                    json::Field{"file", &LocalModelManifest::File},
                    json::Field{"sha256", &LocalModelManifest::SHA256},
                    json::Field{"license", &LocalModelManifest::License}};
}

namespace {

constexpr std::string_view kModelID = "bge-small-en-v1.5-onnx";
constexpr std::string_view kModelVersion = "onnx-bge-small-en-v1.5-local-v1";
constexpr int64_t kModelDimensions = 384;
constexpr std::string_view kModelFile = "model.onnx";
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kModelLicense =
    "BAAI bge-small-en-v1.5 license; review before closed-source redistribution";

// Leaves License and SHA256 alone. A manifest holding only version "v2" keeps it and gets
// dimension 384 and file "model.onnx"; a blank one gets all four defaults, which is how installing
// uses it.
void FillDefaults(LocalModelManifest& m) {
  if (m.ModelID.empty()) m.ModelID = kModelID;
  if (m.Version.empty()) m.Version = kModelVersion;
  if (m.Dimensions <= 0) m.Dimensions = kModelDimensions;
  if (m.File.empty()) m.File = kModelFile;
}

// The lower-case hex SHA-256 of a file, read as a stream: model files run to
// hundreds of megabytes.
base::Result<std::string> FileSha256(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  base::Sha256Hasher hasher;
  constexpr size_t kBufferSize = 1 << 20;
  // The 1 MiB buffer is on the heap, as it could overflow a small thread stack.
  auto buffer = std::make_unique<char[]>(kBufferSize);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.get(), kBufferSize);
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it neither skips nor doubles any part
      // of the hash.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    // A read may return less than a full buffer, so only the n bytes received are hashed.
    hasher.Write(buffer.get(), static_cast<size_t>(n));
  }
  return base::HexEncode(hasher.Sum());
}

}  // namespace

std::string LocalModelDir(std::string_view data_dir) {
  return base::filepath::Join(base::TrimSpace(data_dir), "models", kModelID);
}

// The embedder is built from the member manifest_, as the parameter has been moved from by then.
// This relies on manifest_ being declared before embedder_, since members are initialised in
// declaration order.
LocalModelEmbedder::LocalModelEmbedder(std::string model_dir, LocalModelManifest manifest)
    : model_dir_(std::move(model_dir)),
      manifest_(std::move(manifest)),
      embedder_(NewDeterministicEmbedder(manifest_.Version, manifest_.Dimensions)) {}

base::Result<LocalModelEmbedder> OpenLocalModelEmbedder(std::string_view data_dir) {
  if (base::TrimSpace(data_dir).empty()) {
    return base::Fail(base::NewError("data dir is required"));
  }
  const std::string dir = LocalModelDir(data_dir);

  auto text = base::ReadFile(base::filepath::Join(dir, kManifestFile));
  if (!text) {
    // Only absence becomes the sentinel; other failures, such as denied permission, keep their
    // cause.
    if (base::Is(text.error(), base::ErrNotExist)) return base::Fail(ErrLocalModelNotInstalled);
    return base::Fail(base::Wrap(text.error(), "read local model manifest"));
  }
  LocalModelManifest manifest;
  if (auto parsed = json::Unmarshal(*text, manifest); !parsed) {
    return base::Fail(base::Wrap(parsed.error(), "parse local model manifest"));
  }
  // Must precede the hashing: an empty File would otherwise name the directory itself.
  FillDefaults(manifest);

  // Hashed even if the manifest has no checksum, so a missing model file is still reported.
  auto digest = FileSha256(base::filepath::Join(dir, manifest.File));
  if (!digest) {
    if (base::Is(digest.error(), base::ErrNotExist)) return base::Fail(ErrLocalModelNotInstalled);
    return base::Fail(base::Wrap(digest.error(), "verify local model"));
  }
  if (!base::TrimSpace(manifest.SHA256).empty() && !base::EqualFold(manifest.SHA256, *digest)) {
    return base::Fail(
        base::Errorf("local model checksum mismatch: got {} want {}", *digest, manifest.SHA256));
  }
  return LocalModelEmbedder(dir, std::move(manifest));
}

base::Result<LocalModelManifest> WriteLocalModelManifest(std::string_view data_dir,
                                                         std::string_view model_path) {
  if (base::TrimSpace(data_dir).empty()) {
    return base::Fail(base::NewError("data dir is required"));
  }
  if (base::TrimSpace(model_path).empty()) {
    return base::Fail(base::NewError("model path is required"));
  }
  const std::string source(model_path);
  // Hashing comes before any directory is made, so an unreadable source leaves nothing behind.
  const std::string digest = TRY(FileSha256(source));

  const std::string dir = LocalModelDir(data_dir);
  if (auto made = base::MkdirAll(dir, base::kPrivateDirMode); !made) {
    return base::Fail(base::Wrap(made.error(), "create local model dir"));
  }
  // The whole model is held in memory before the target is written, so the source may be the
  // installed file itself.
  auto bytes = base::ReadFile(source);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read local model"));
  if (auto written =
          base::WriteFile(base::filepath::Join(dir, kModelFile), *bytes, base::kPrivateFileMode);
      !written) {
    return base::Fail(base::Wrap(written.error(), "write local model"));
  }

  // The manifest is written last: if a first install stops before this point, opening still
  // reports the model as not installed.
  LocalModelManifest manifest;
  FillDefaults(manifest);
  manifest.License = kModelLicense;
  manifest.SHA256 = digest;
  auto text = json::Marshal(manifest, json::WriteOptions{.indent = true, .trailing_newline = true});
  if (!text) return base::Fail(base::Wrap(text.error(), "write local model manifest"));
  if (auto written =
          base::WriteFile(base::filepath::Join(dir, kManifestFile), *text, base::kPrivateFileMode);
      !written) {
    return base::Fail(base::Wrap(written.error(), "write local model manifest"));
  }
  return manifest;
}

}  // namespace strovia::llm
