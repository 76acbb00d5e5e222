// The contract every source parser follows, and the helpers the transcript
// parsers share.
//
// A parser is a set of free functions in its own package: given a path and a
// ParseOptions it yields one ParsedSession per session it finds, or an error.
// Parsers keep no state between calls and start no threads; every function
// here is thread-safe.
//
// Three kinds of outcome are kept apart:
//   - malformed input that can never parse (made by MalformedErrorf, tested
//     with IsMalformed): the capture pipeline quarantines the file until it
//     changes;
//   - plain failures to open, seek, stat or read: retried on the next pass;
//   - a half-written last JSON line: no error at all, it is left unread
//     (ParsedSession::PartialTail) for the next pass.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/schema/schema.h"

namespace strovia::parsers {

struct SourceSnapshot;  // core/parsers/snapshot.h

// Session metadata keys every parser sets.
inline constexpr std::string_view kMetaParserVersion = "parser_version";
inline constexpr std::string_view kMetaSourcePath = "source_path";

// ---- results and options ----

// Replaces the whole metadata of a message stored by an earlier import. The
// importer requires it to match exactly one stored message.
struct MessageMetadataUpdate {
  std::string ID;
  std::string SessionID;
  int64_t Seq = 0;
  schema::StringMap Metadata;
};

// What a parse yields for one session. The caller owns everything in it.
//
// An empty Session.ID means the range read holds no session: resumable
// parsers then return only RawPath, ParserVersion, ParseOffset and
// PartialTail (the "offset-only" result), and the importer just records the
// new offset.
//
// Session.MessageCount is SeqBase plus Messages.size() and Session.EventCount
// is EventBase plus Events.size(): totals for the whole session.
struct ParsedSession {
  // The file parsed (for database walks and snapshots, see their parsers).
  std::string RawPath;
  // The parser's version word; the importer fills its own when left empty.
  std::string ParserVersion;
  // Bytes of the source consumed: for resumable JSON-lines parsers the start
  // offset plus every line read in full (the next resume point); for
  // whole-file parsers the file's size; for database walks the database's
  // size plus its write-ahead log's.
  int64_t ParseOffset = 0;
  // The file ended in an incomplete record without a newline, left unread;
  // ParseOffset stops before it.
  bool PartialTail = false;
  // Source-native snapshot attached by the database parsers; null for
  // transcript files. Shared and immutable once attached.
  std::shared_ptr<const parsers::SourceSnapshot> SourceSnapshot;
  schema::Session Session;
  // Messages this parse created, in source order, Seq ascending from SeqBase.
  // An empty list and an absent one are the same.
  std::vector<schema::Message> Messages;
  // Only the Codex parser produces these.
  std::vector<MessageMetadataUpdate> MessageMetadataUpdates;
  // Events this parse created, in source order.
  std::vector<schema::Event> Events;
};

// One session a database walk is about to build, named by its rows.
struct SessionRows {
  std::string SessionID;        // the archive id the session will get
  std::string SourceSessionID;  // the agent's own id
  // Hex SHA-256 of everything the built session derives from: the session's
  // own rows, the rows it borrows (its project), the source path and the
  // parser version. Equal digests give equal sessions under equal options.
  std::string Digest;
  int64_t ParseOffset = 0;  // the walk's, as the built session would carry
};

// Passed by value to every parser; cheap to copy.
struct ParseOptions {
  // Codex thread id -> thread title. Null makes the Codex parser read the
  // titles itself; an empty map means "no titles". Other parsers ignore it.
  std::shared_ptr<const schema::StringMap> CodexTitles;
  std::string AccountHint;  // copied into Session.AccountHint
  std::string MachineID;    // copied into Session.MachineID
  // An explicit source session id, read through LogicalSourceSessionID. The
  // importer leaves it empty.
  std::string SourceSessionID;
  // Fallbacks for the session fields when the source names none.
  std::string ProjectPath;
  std::string RepoRemote;
  std::string Branch;
  int64_t SeqBase = 0;    // Seq of the first message this parse creates
  int64_t EventBase = 0;  // position of the first event this parse creates
  // The stored message with the highest Seq of the session being resumed;
  // absent for a full parse (used by the Codex parser).
  std::optional<schema::Message> LastMessage;
  // Asked by the database walks that can digest their rows, before each
  // session is built: true passes over the session (it is neither built nor
  // visited). Walks that cannot digest their rows never ask.
  std::function<bool(const SessionRows&)> SkipUnchanged;
  // Told (done, total) sessions by the database walks that count their
  // sessions up front (Hermes): (0, n) first, then (i, n) after the i-th.
  // Other walks never call it.
  std::function<void(int64_t done, int64_t total)> Progress;
};

// Called by a database walker once per session, in the walker's order. An
// error stops the walk, and the walker returns that very error unchanged.
using SessionVisitor = std::function<base::Status(ParsedSession)>;

// ---- malformed sources ----

// The one sentinel that every malformed-source error unwraps to. Its text,
// "malformed source", never appears in those errors' messages.
extern const base::Error ErrMalformedSource;

// Wraps `cause` as malformed: the message is cause's message unchanged, and
// the result unwraps to cause first and ErrMalformedSource second.
base::Error MalformedError(const base::Error& cause);

// Formats like Errorf, where an argument of type base::Error prints its
// message and the first such argument becomes the wrapped cause (Go's %w):
//   MalformedErrorf("parse {} {} line {}: {}", "codex", "a.jsonl", 3, err)
// has exactly the formatted text and unwraps to err (and what err wraps) and
// to ErrMalformedSource.
template <typename... Args>
base::Error MalformedErrorf(fmt::format_string<const Args&...> format, const Args&... args);

// Is(err, ErrMalformedSource).
bool IsMalformed(const base::Error& err);

// ---- session identity and ids ----

// The options' SourceSessionID trimmed when not empty; otherwise the final
// element of the path with everything from its last dot removed ("a.b.jsonl"
// -> "a.b", "README" -> "README", ".hidden" -> "").
std::string LogicalSourceSessionID(std::string_view path, const ParseOptions& options);

// The transcript parsers' session id: the parts joined with ":", surrounding
// white space removed, lower-cased, each blank (U+0020) replaced by "_".
//   StableID({"claude_code", "Abc Def"}) == "claude_code:abc_def"
std::string StableID(std::initializer_list<std::string_view> parts);

// "<session id>:message:%04d" and "<session id>:event:%04d".
std::string PositionalMessageID(std::string_view session_id, int64_t seq);
std::string PositionalEventID(std::string_view session_id, int64_t position);

// `id` with a leading `from` replaced by `to`; when `require_colon` the prefix
// counts only when ":" follows it. Any other id comes back unchanged.
std::string RekeyID(std::string_view id, std::string_view from, std::string_view to,
                    bool require_colon);
// Moves the parsed rows to the session id `to`: RekeyID over every message,
// metadata update and event id (and each event's message id), and `to` as
// their SessionID. The session's own id is left to the caller.
void RekeySession(ParsedSession& parsed, std::string_view from, std::string_view to,
                  bool require_colon);

// ---- record values (the transcript parsers' shared conventions) ----

// The first key whose value is a JSON text that is not blank once trimmed
// gives that trimmed text (a view into the record's Document); other kinds
// are passed over. Empty when none matches or `record` is not an object.
std::string_view ExtractString(json::Value record, std::initializer_list<std::string_view> keys);

// RFC 3339 with a fraction of up to nine digits or none, keeping the zone
// offset as written; anything else is the zero time (unknown).
base::Time ParseTimestamp(std::string_view text);
// ParseTimestamp of the first text value (ExtractString) among keys.
base::Time RecordTime(json::Value record, std::initializer_list<std::string_view> keys);

// Widens [StartedAt, UpdatedAt] to include t; zero times are ignored.
void WidenSessionSpan(schema::Session& session, const base::Time& t);

// ---- JSON-lines files ----

// How far a read of a JSON-lines file got.
struct JSONLProgress {
  // The start offset plus every piece read in full, newlines and blank lines
  // included: the next resume point. The file's size unless a partial tail
  // stopped the read.
  int64_t Offset = 0;
  // The file ended in an incomplete JSON value without a newline; Offset
  // stops before it.
  bool PartialTail = false;
  // Records handed to the visitor.
  int64_t Records = 0;
};

// Receives each record in file order with its line number (counted from 1 at
// the start offset, blank lines included). A complete line that holds two or
// more complete JSON objects back to back, nothing between them
// ("{...}{...}", left by two appends that raced), gives each of them in
// order, all with that line's number. `record` is an object, or the null
// value for a line holding "null" (which reads as an empty record: every
// lookup is absent). The record and every view into it are valid only during
// the call. An error stops the read and is returned unchanged.
using JSONLVisitor = std::function<base::Status(json::Value record, int64_t line)>;

// Longest line the reader holds, newline excluded. A complete longer line is
// malformed ("line too long"); a longer unterminated last line is a partial
// tail, left for the next pass like any other.
inline constexpr int64_t kMaxJSONLLineBytes = int64_t{256} << 20;

// Streams the JSON-lines file at `path` from byte `offset`, one line at a
// time through a reused buffer, so memory stays bounded by the longest line.
// `source` only labels error texts ("codex", "claude_code", "pi", "auto").
//
// Errors: "parse <source> <file name>: negative offset <n>",
// "open <source> file: <cause>", "seek <source> file: <cause>",
// "read <source> file: <cause>" (plain); a line that is not one JSON object
// (or null) nor objects back to back, text after the value, or an
// incomplete value followed by a newline: the malformed "parse <source>
// <file name> line <n>: <cause>".
// Records already visited before a failure must be discarded by the caller:
// a malformed line anywhere fails the whole read. An offset at or past the
// end reads nothing and returns the offset unchanged.
base::Result<JSONLProgress> ForEachJSONLRecord(std::string_view path, std::string_view source,
                                               int64_t offset, const JSONLVisitor& visit);
// The same with another bound on the line length than kMaxJSONLLineBytes.
// REQUIRES: max_line_bytes > 0.
base::Result<JSONLProgress> ForEachJSONLRecord(std::string_view path, std::string_view source,
                                               int64_t offset, int64_t max_line_bytes,
                                               const JSONLVisitor& visit);

// ForEachJSONLRecord collected into owned Documents (a null line gives a
// Document whose root is null). Holds the whole range in memory: for small
// files and sniffing; parsers of large transcripts stream instead.
struct JSONLRecords {
  std::vector<json::Document> Records;
  int64_t Offset = 0;
  bool PartialTail = false;
};
base::Result<JSONLRecords> ReadJSONLRecords(std::string_view path, std::string_view source,
                                            int64_t offset);

// ---- implementation of the template above ----

namespace internal {
template <typename T>
const base::Error* ErrorArg(const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, base::Error>) {
    return &arg;
  } else {
    return nullptr;
  }
}
}  // namespace internal

template <typename... Args>
base::Error MalformedErrorf(fmt::format_string<const Args&...> format, const Args&... args) {
  std::string message = fmt::format(format, args...);
  const base::Error* cause = nullptr;
  ((cause = cause != nullptr ? cause : internal::ErrorArg(args)), ...);
  if (cause == nullptr) return MalformedError(base::NewError(std::move(message)));
  return MalformedError(base::WrapMessage(std::move(message), *cause));
}

}  // namespace strovia::parsers
