// The source snapshot envelope "strovia_source_snapshot_v1": one
// self-describing JSON document holding a session's canonical records and the
// agent's own rows for it, so that a session read from a database that later
// changes or disappears can be rebuilt from the snapshot alone.
//
// Layout of the document (two-space indentation, one key per line, a single
// blank after each colon, one newline after the closing brace):
//   {
//     "format": "strovia_source_snapshot_v1",
//     "source_type": "<session source type>",
//     "parser_version": "<parser version word>",
//     "canonical": {"session": {...}, "messages": [...] | null, "events": [...] | null},
//     "source": <the source-native payload, re-indented>
//   }
// Records are written with their field names as keys in declaration order,
// times as RFC 3339 (trailing fraction zeros dropped), empty metadata and
// empty lists as null. The same input always gives the same bytes: they are
// content-hashed and uploaded.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/parsers/parser.h"

namespace strovia::parsers {

inline constexpr std::string_view kSourceSnapshotFormat = "strovia_source_snapshot_v1";
inline constexpr std::string_view kSourceSnapshotExtension = ".json";
inline constexpr std::string_view kSourceSnapshotCodec = "application/json";

// The serialised snapshot a ParsedSession may carry.
struct SourceSnapshot {
  std::string Data;  // the envelope document
  std::string Extension = std::string(kSourceSnapshotExtension);
  std::string Codec = std::string(kSourceSnapshotCodec);
  std::string Format = std::string(kSourceSnapshotFormat);
};

// What DecodeSourceSnapshotFile returns for a snapshot file.
struct DecodedSourceSnapshot {
  std::string SourceType;     // "source_type" as written in the file
  std::string ParserVersion;  // "parser_version"
  // Rebuilt from "canonical": RawPath the snapshot file, ParserVersion the
  // envelope's, ParseOffset the file's size, PartialTail false, no snapshot,
  // Session.SourceType the envelope's "source_type", no metadata updates.
  ParsedSession Parsed;
  std::string Source;  // the "source" value's bytes exactly as the file holds them
  std::string Raw;     // the whole file
};

// Builds the envelope around `native_json` (one JSON value, any layout: it is
// re-indented) and the session, messages, events, source type and parser
// version of `parsed`. RawPath, ParseOffset, PartialTail, metadata updates
// and any attached snapshot are not carried.
// Errors (plain): "encode source-native snapshot: <cause>" when native_json
// is not one valid JSON value; "encode source snapshot: <cause>" when the
// records cannot be written (a time outside the years 0..9999).
base::Result<SourceSnapshot> EncodeSourceSnapshot(std::string_view native_json,
                                                  const ParsedSession& parsed);

// EncodeSourceSnapshot of `native` written by the typed JSON writer (any type
// json::Marshal accepts: declared records, maps, vectors, json::Node).
template <typename T>
base::Result<SourceSnapshot> EncodeSourceSnapshotOf(const T& native, const ParsedSession& parsed) {
  base::Result<std::string> text = json::Marshal(native);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode source-native snapshot"));
  return EncodeSourceSnapshot(*text, parsed);
}

struct SourceSnapshotFile {
  bool Found = false;  // false: the file is not a source snapshot
  DecodedSourceSnapshot Snapshot;
};

// Reads a snapshot file.
//   - unreadable file: plain error "open source snapshot: <cause>";
//   - anything that is not a JSON object whose "format" is exactly the format
//     word (another format, a list, a database, an empty or cut file): Found
//     false, no error, so the caller can try its other routes;
//   - a snapshot that is broken: a malformed error "parse source snapshot
//     <file name>: ..." ("missing canonical session", "invalid source type",
//     "mismatched source type", or the decode failure).
// Every error but the open error means the file is a snapshot (Found).
base::Result<SourceSnapshotFile> DecodeSourceSnapshotFile(std::string_view path);

}  // namespace strovia::parsers
