// The setup backup bundle: an agent's selected setup files (configuration,
// instructions, skills, plugins, commands, sub-agents) carried byte for byte
// in one self-checking JSON document, and the preview the user reviews
// before a backup is made.
//
//   Bundle b = TRY(Inventory(ctx, "claude", dir, DefaultSelection("claude", dir)));
//   DescribeResult d = Describe(b);      // no file contents; d.preview.Checksum
//   std::string bytes = TRY(Encode(b));  // what is uploaded
//   Bundle back = TRY(Decode(bytes));    // validated
//
// A bundle carries each file's original, unredacted bytes. Every path in it
// is relative, clean and on the agent's allow-list; Validate (run by Encode,
// Decode and Restore) refuses anything else. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"

namespace strovia::setupbackup {

inline constexpr int64_t kMiB = 1024 * 1024;
// Entries one inventory may visit, over all selected paths together.
inline constexpr int64_t kMaxEntries = 131072;
inline constexpr int64_t kMaxFiles = 32768;
// One file, and the total of all files' bytes.
inline constexpr int64_t kMaxFileBytes = 512 * kMiB;
inline constexpr int64_t kMaxTotalBytes = 512 * kMiB;
inline constexpr int64_t kMaxBundleBytes = 512 * kMiB;
inline constexpr int64_t kMaxPreviewBytes = 15 * kMiB;
// A preview of an encoded bundle above this carries the large-bundle warning.
inline constexpr int64_t kLargeBundleBytes = 128 * kMiB;
inline constexpr size_t kMaxPathBytes = 1024;

inline constexpr std::string_view kStandardWarning =
    "Selected files contain their original bytes and may contain inline secrets. Restored "
    "instructions, hooks and plugin configuration may be applied when the agent next starts. "
    "Plugins may require reinstallation and accounts may require sign-in.";
inline constexpr std::string_view kLargeBundleWarning =
    "Large setup bundle: upload and recovery may take several minutes and require additional "
    "memory.";

inline constexpr std::string_view kReasonSymlink = "symlink";
inline constexpr std::string_view kReasonNotSupported = "not supported setup data";

// "setup selection exceeds limits (512 MiB encoded, 32768 files); select
// fewer setup categories": a limit was passed by an inventory, an encoding or
// a preview. Tested by identity; the command prints it unchanged.
extern const base::Error ErrSetupSelectionExceedsLimits;
// "invalid setup manifest": wrong version, unknown agent or too many files.
extern const base::Error ErrInvalidManifest;
// "unsafe or corrupt setup file": a path off the allow-list, a duplicate
// path (ignoring case), a mode above 0o777, a size or checksum that does not
// match the data, or more than 512 MiB of data in all.
extern const base::Error ErrUnsafeOrCorruptFile;
// "file/directory collision": one file's path is a directory of another's.
extern const base::Error ErrFileDirectoryCollision;
// "bundle exceeds limit": Decode was given more than 512 MiB.
extern const base::Error ErrBundleExceedsLimit;

// A file's contents, base64 (standard alphabet, padded) in JSON. A preview
// carries none: nullopt, written as null; a decoded null reads as no bytes.
struct Bytes {
  std::optional<std::string> value;

  Bytes() = default;
  explicit Bytes(std::string bytes) : value(std::move(bytes)) {}
  std::string_view view() const { return value ? std::string_view(*value) : std::string_view(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct File {
  std::string Path;  // below the setup directory, "/" separators
  Bytes Data;
  std::string Checksum;  // Hash(Data)
  int64_t Size = 0;
  // Permission bits to restore: the source's execute bits plus 0o600.
  uint32_t Mode = 0;
  friend bool operator==(const File&, const File&) = default;
};

struct Exclusion {
  std::string Path;
  std::string Reason;  // kReasonSymlink or kReasonNotSupported
  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

struct Bundle {
  int64_t Version = 0;              // 1
  std::string Agent;                // "codex" or "claude"
  std::vector<File> Files;          // ascending by path (byte order)
  std::vector<Exclusion> Excluded;  // in the order they were met
  std::vector<std::string> Warnings;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

struct Preview {
  std::string Agent;
  std::vector<File> Files;  // without data
  std::vector<Exclusion> Excluded;
  std::vector<std::string> Warnings;
  int64_t ByteLength = 0;  // of the encoded bundle
  std::string Checksum;    // Hash of the encoded bundle: what the user confirms
};

constexpr auto JsonFields(const File*) {
  return std::tuple{json::Field{"path", &File::Path}, json::Field{"data", &File::Data},
                    json::Field{"checksum", &File::Checksum}, json::Field{"size", &File::Size},
                    json::Field{"mode", &File::Mode}};
}
constexpr auto JsonFields(const Exclusion*) {
  return std::tuple{json::Field{"path", &Exclusion::Path},
                    json::Field{"reason", &Exclusion::Reason}};
}
constexpr auto JsonFields(const Bundle*) {
  return std::tuple{json::Field{"version", &Bundle::Version}, json::Field{"agent", &Bundle::Agent},
                    json::Field{"files", &Bundle::Files},
                    json::Field{"excluded", &Bundle::Excluded},
                    json::Field{"warnings", &Bundle::Warnings}};
}
constexpr auto JsonFields(const Preview*) {
  return std::tuple{
      json::Field{"agent", &Preview::Agent},           json::Field{"files", &Preview::Files},
      json::Field{"excluded", &Preview::Excluded},     json::Field{"warnings", &Preview::Warnings},
      json::Field{"byteLength", &Preview::ByteLength}, json::Field{"checksum", &Preview::Checksum}};
}

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the bytes.
std::string Hash(std::string_view bytes);

// Checks, in order: version 1, a known agent and at most 32768 files
// (ErrInvalidManifest); every file allowed, unique ignoring case, mode below
// 0o1000, data matching size and checksum, 512 MiB in all
// (ErrUnsafeOrCorruptFile); no file inside another file's path
// (ErrFileDirectoryCollision). Exclusions and warnings are not checked.
base::Status Validate(const Bundle& bundle);

// Validates, then writes compact JSON. Over 512 MiB:
// ErrSetupSelectionExceedsLimits.
base::Result<std::string> Encode(const Bundle& bundle);

// ErrBundleExceedsLimit above 512 MiB; JSON errors as the reader gives them;
// then Validate.
base::Result<Bundle> Decode(std::string_view bytes);

struct DescribeResult {
  Preview preview;  // filled even when status holds an error
  base::Status status;
};
// The preview of the encoded bundle. An Encode error is returned beside a
// preview of zero length; a preview whose own JSON exceeds 15 MiB gives
// ErrSetupSelectionExceedsLimits.
DescribeResult Describe(const Bundle& bundle);

}  // namespace strovia::setupbackup

namespace strovia::json {
template <>
struct Codec<setupbackup::Bytes> {
  static void Encode(Writer& w, const setupbackup::Bytes& v);
  static base::Status Decode(const Value& v, setupbackup::Bytes& out, const DecodeOptions&);
  static bool IsEmpty(const setupbackup::Bytes& v) { return !v.value.has_value(); }
};
}  // namespace strovia::json
