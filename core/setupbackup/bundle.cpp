/*
 * Checks bundles, turns them into JSON and back, and builds the preview of one. Validate is the
 * shared gate: Encode runs it before writing and Decode after parsing, so neither returns a bundle
 * or text that breaks its rules. Describe encodes the whole bundle to learn its length and
 * checksum, then reports the files without their data. The codec at the end gives file contents
 * their base64 or null form.
 */
#include "core/setupbackup/bundle.h"

#include <string>
#include <unordered_set>

#include "core/base/encoding.h"
#include "core/base/json/json.h"
#include "core/base/text.h"
#include "core/setupbackup/allow.h"

namespace strovia::setupbackup {

const base::Error ErrSetupSelectionExceedsLimits = base::NewSentinel(
    "setup selection exceeds limits (512 MiB encoded, 32768 files); select fewer setup "
    "categories");
const base::Error ErrInvalidManifest = base::NewSentinel("invalid setup manifest");
const base::Error ErrUnsafeOrCorruptFile = base::NewSentinel("unsafe or corrupt setup file");
const base::Error ErrFileDirectoryCollision = base::NewSentinel("file/directory collision");
const base::Error ErrBundleExceedsLimit = base::NewSentinel("bundle exceeds limit");

std::string Hash(std::string_view bytes) { return base::ContentHash(bytes); }

base::Status Validate(const Bundle& bundle) {
  if (bundle.Version != 1 || !KnownAgent(bundle.Agent) ||
      static_cast<int64_t>(bundle.Files.size()) > kMaxFiles) {
    return base::Fail(ErrInvalidManifest);
  }
  // Paths compared ignoring case, so that a case-insensitive file system
  // (the default on macOS) cannot merge two files into one on restore.
  std::unordered_set<std::string> lower_paths;
  lower_paths.reserve(bundle.Files.size());
  int64_t total = 0;
  for (const File& f : bundle.Files) {
    // Absent data reads as an empty view, so it is valid with size 0 and the checksum of no bytes.
    const std::string_view data = f.Data.view();
    total += static_cast<int64_t>(data.size());
    // The cheap tests come before the hash, so a bad path, mode or size is refused without hashing
    // that file's data. The insert also fills the set that the collision pass below relies on.
    if (!Allowed(bundle.Agent, f.Path) || !lower_paths.insert(base::ToLower(f.Path)).second ||
        f.Mode >= 01000 || static_cast<int64_t>(data.size()) != f.Size ||
        Hash(data) != f.Checksum || total > kMaxTotalBytes) {
      return base::Fail(ErrUnsafeOrCorruptFile);
    }
  }
  // Runs after all paths are known, so the order of the files does not matter. For
  // "skills/a/skill.md" it looks up "skills" and then "skills/a"; a file with either name would
  // have to be a directory too.
  for (const std::string& path : lower_paths) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (lower_paths.contains(path.substr(0, slash))) {
        return base::Fail(ErrFileDirectoryCollision);
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> Encode(const Bundle& bundle) {
  TRY(Validate(bundle));
  // Sized up front: the contents dominate, and growing a string of hundreds
  // of MiB step by step copies it again and again.
  size_t estimate = 256;
  // Padded base64 takes 4 characters for every 3 bytes or part of them: 2 bytes give (2 + 2) / 3 *
  // 4 = 4. The sum is just a reservation, so a low estimate costs a regrowth and not correctness.
  for (const File& f : bundle.Files)
    estimate += (f.Data.view().size() + 2) / 3 * 4 + f.Path.size() + 160;
  std::string out;
  out.reserve(estimate);
  json::Writer w(out);
  json::EncodeValue(w, bundle);
  TRY(w.Finish());
  // Base64 adds a third, so about 384 MiB of data already reaches this limit although Validate
  // accepts 512 MiB.
  if (static_cast<int64_t>(out.size()) > kMaxBundleBytes) {
    return base::Fail(ErrSetupSelectionExceedsLimits);
  }
  return out;
}

base::Result<Bundle> Decode(std::string_view bytes) {
  // Tested before parsing, so oversized input costs no parse.
  if (static_cast<int64_t>(bytes.size()) > kMaxBundleBytes) {
    return base::Fail(ErrBundleExceedsLimit);
  }
  Bundle bundle;
  TRY(json::Unmarshal(bytes, bundle));
  TRY(Validate(bundle));
  return bundle;
}

DescribeResult Describe(const Bundle& bundle) {
  DescribeResult out;
  base::Result<std::string> encoded = Encode(bundle);
  // This view points into `encoded`, which must stay alive and unchanged while it is used. After a
  // failure it is empty, giving length 0 and the hash of no bytes.
  const std::string_view bytes = encoded ? std::string_view(*encoded) : std::string_view();

  Preview& p = out.preview;
  p.Agent = bundle.Agent;
  p.Files.reserve(bundle.Files.size());
  for (const File& f : bundle.Files) {
    p.Files.push_back(File{
        .Path = f.Path, .Data = Bytes(), .Checksum = f.Checksum, .Size = f.Size, .Mode = f.Mode});
  }
  p.Excluded = bundle.Excluded;
  p.Warnings.emplace_back(kStandardWarning);
  if (static_cast<int64_t>(bytes.size()) > kLargeBundleBytes) {
    p.Warnings.emplace_back(kLargeBundleWarning);
  }
  p.ByteLength = static_cast<int64_t>(bytes.size());
  p.Checksum = Hash(bytes);

  // Reported only now, so that the caller gets the filled preview beside the error.
  if (!encoded) {
    out.status = base::Fail(encoded.error());
    return out;
  }
  base::Result<std::string> preview_json = json::Marshal(p);
  if (!preview_json) {
    out.status = base::Fail(preview_json.error());
  } else if (static_cast<int64_t>(preview_json->size()) > kMaxPreviewBytes) {
    out.status = base::Fail(ErrSetupSelectionExceedsLimits);
  }
  return out;
}

}  // namespace strovia::setupbackup

namespace strovia::json {

void Codec<setupbackup::Bytes>::Encode(Writer& w, const setupbackup::Bytes& v) {
  // Null and empty stay distinct: no value is written as null, an empty file's contents as "".
  if (!v.value) {
    w.Null();
    return;
  }
  w.String(base::Base64Encode(*v.value));
}

base::Status Codec<setupbackup::Bytes>::Decode(const Value& v, setupbackup::Bytes& out,
                                               const DecodeOptions&) {
  if (v.IsNull()) {
    out.value.reset();
    return base::Ok();
  }
  if (!v.IsString()) return base::Fail(TypeMismatch(v, "[]uint8"));
  out.value = TRY(base::Base64Decode(v.String()));
  return base::Ok();
}

}  // namespace strovia::json
