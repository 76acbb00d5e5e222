// Shared between the session reader, the normalizer, the snapshot replay and
// the failure bundle; open to the package's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/parsers/opencode/values.h"
#include "core/parsers/parser.h"
#include "core/parsers/temp_dir.h"

namespace strovia::parsers::opencodelegacy::internal {

using opencode::Data;

// ---- value rules of the split-JSON storage ----
// Where they differ from the database's: a boolean reads as the text "true"
// or "false", and an integer time counts seconds below 10^12 and
// milliseconds from there on.

// The first key whose value is usable: a text not blank once trimmed (the
// trimmed text), a number (its literal token), a boolean ("true"/"false").
std::string extractString(const json::Value& record, std::initializer_list<std::string_view> keys);
// extractString of one value.
std::string stringOf(const json::Value& v);

// n <= 0: zero; n < 10^12: seconds; else milliseconds. UTC. A time whose
// year falls outside 1..9999 is zero, so that no record holds a date that
// cannot be written.
base::Time unixTimestamp(int64_t n);
// A text: RFC 3339 (fraction optional, any offset) in UTC, else a decimal
// integer through unixTimestamp, else zero. A number: its integer value
// (a fraction truncated toward zero) through unixTimestamp. Else zero.
base::Time timestampValue(const json::Value& v);
// Follows `keys` through objects, then timestampValue.
base::Time nestedTimestamp(const json::Value& record, std::initializer_list<std::string_view> keys);
// time.created, else metadata.time.created, else zero.
base::Time messageTimestamp(const json::Value& message);
// time.start, else state.time.start, else `fallback`.
base::Time partTimestamp(const json::Value& part, const base::Time& fallback);
// path.cwd, path.root, metadata.assistant.path.cwd, metadata.assistant.path.root.
std::string messageProjectPath(const json::Value& message);

// ---- layouts ----

struct resolvedLayout {
  std::string layout;       // kCentralLayout or kProjectLayout
  std::string sessionPath;  // absolute, cleaned
  std::string storageRoot;
  std::string sessionID;
  std::string projectID;
};

base::Result<resolvedLayout> resolveLayout(std::string_view path);
std::string messageDirectory(const resolvedLayout& layout);
std::string partDirectory(const resolvedLayout& layout, std::string_view message_id);
// The base name without its extension.
std::string entityID(std::string_view path);

// ---- records read from the files ----

struct sourcePart {
  std::string id;
  std::string path;  // the message file's path for an embedded part
  Data data;
  base::Time createdAt;
};

struct sourceMessage {
  std::string id;
  std::string path;
  Data data;
  base::Time createdAt;
  std::vector<sourcePart> parts;
};

// One file holding exactly one JSON object; kind names it in the errors.
base::Result<Data> readJSONObject(const std::string& path, std::string_view kind);
// The regular "*.json" files of a directory in name order; a missing or
// unreadable directory has none.
std::vector<std::string> listJSONFiles(const std::string& directory);
bool isRegularFile(const std::string& path);
// The parts held in the message's "parts" array ("<mid>-embedded-%04d").
std::vector<sourcePart> embeddedParts(const sourceMessage& message);
// Same instant by id, zero times last, else earlier first.
bool messageBefore(const sourceMessage& a, const sourceMessage& b);

// ---- normalization ----

// Appends the messages and events of one message with its parts to the
// session being built (which holds ID and SourceSessionID).
void normalizeMessage(ParsedSession& parsed, const sourceMessage& message,
                      const ParseOptions& options);

// ---- snapshot payload and replay tree ----

// Builds the native payload of the records read, wraps it around the session
// in its current state and attaches it. Fails with the envelope's error.
base::Status attachSourceSnapshot(ParsedSession& parsed, const resolvedLayout& layout,
                                  const Data& session, const Data& project,
                                  const std::vector<sourceMessage>& messages);
// The path relative to the storage root, else the cleaned path.
std::string relativeSourcePath(const std::string& root, const std::string& path);

base::Status validateEntityID(std::string_view kind, std::string_view id);
base::Result<std::string> validateRelativePath(std::string_view path);
base::Result<std::string> secureMaterializedPath(const std::string& root,
                                                 std::string_view relative);
std::string expectedSessionRelativePath(std::string_view layout, std::string_view project_id,
                                        std::string_view session_id);
std::string expectedMessageRelativePath(std::string_view layout, std::string_view session_id,
                                        std::string_view message_id);
std::string expectedPartRelativePath(std::string_view layout, std::string_view session_id,
                                     std::string_view message_id, std::string_view part_id);
std::string replayStorageRoot(const std::string& directory, std::string_view layout,
                              std::string_view project_id);

// The native payload. Decoded, its data objects live in `owner`; built by a
// parse, they are views into the documents of the files read, and `owner`
// is empty.
struct nativeRecord {
  std::string id;
  std::string relativePath;
  bool embedded = false;
  json::Value data;  // absent when missing or null
};
struct nativeMessage {
  nativeRecord record;
  std::vector<nativeRecord> parts;
};
struct nativeSnapshot {
  std::shared_ptr<const json::Document> owner;
  std::string storageLayout;
  std::string sourceSessionID;
  std::string sourceProjectID;
  nativeRecord session;
  std::optional<nativeRecord> project;
  std::vector<nativeMessage> messages;
};

// The payload as compact JSON (data keys sorted, numbers as read).
base::Result<std::string> encodeNativeSnapshot(const nativeSnapshot& native);
// Strict: unknown members outside "data" are refused; one value only.
base::Result<nativeSnapshot> decodeNativeSnapshot(std::string_view payload);
base::Status validateNativeSnapshot(const nativeSnapshot& native);
// Writes the session, project, message and non-embedded part records.
base::Status materializeNativeSnapshot(const std::string& root, const nativeSnapshot& native);

// Sets raw path, parser version, parse offset and the provenance metadata,
// and attaches a fresh snapshot of `native`.
base::Status finalizeReplay(const nativeSnapshot& native, ParsedSession& parsed,
                            std::string_view snapshot_parser_version, const std::string& provenance,
                            std::string_view snapshot_path, int64_t parse_offset);
// The native payload of the snapshot attached by a parse.
base::Result<nativeSnapshot> nativeFromEncodedSnapshot(const ParsedSession& parsed);

// A new private directory "<tmp>/<prefix><random>", removed with all it
// holds when the scope ends.
using ScopedTempDir = parsers::ScopedTempDir;

// The base name of the trimmed path, "snapshot" when there is none.
std::string snapshotLabel(std::string_view path);

}  // namespace strovia::parsers::opencodelegacy::internal
