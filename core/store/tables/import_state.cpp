// Import state and import failures of source files, keyed by source type
// and path.
#include "core/store/tables/import_state.h"

#include "core/base/text.h"
#include "core/copies/copies.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

constexpr char kUpsertState[] =
    "INSERT INTO import_state(source_type, source_path, watermark, parser_version, parse_offset, "
    "prefix_hash, session_id, raw_preserved, last_imported_at, copy_kind) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(source_type, source_path) DO UPDATE SET watermark = excluded.watermark, "
    "parser_version = excluded.parser_version, parse_offset = excluded.parse_offset, "
    "prefix_hash = excluded.prefix_hash, session_id = excluded.session_id, "
    "raw_preserved = excluded.raw_preserved, last_imported_at = excluded.last_imported_at, "
    "copy_kind = excluded.copy_kind";
#define STATE_COLUMNS                                                                            \
  "source_type, source_path, watermark, parser_version, parse_offset, prefix_hash, session_id, " \
  "raw_preserved, last_imported_at, copy_kind"
constexpr char kGetState[] =
    "SELECT " STATE_COLUMNS " FROM import_state WHERE source_type = ? AND source_path = ?";
constexpr char kListStates[] =
    "SELECT " STATE_COLUMNS " FROM import_state ORDER BY source_type ASC, source_path ASC";
constexpr char kListSessionStates[] =
    "SELECT " STATE_COLUMNS
    " FROM import_state WHERE session_id = ? ORDER BY source_type ASC, source_path ASC";
#undef STATE_COLUMNS

constexpr char kUpsertFailure[] =
    "INSERT INTO import_failures(source_type, source_path, watermark, error, blob_path, "
    "content_hash, bytes, failed_at, metadata) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(source_type, source_path) DO UPDATE SET watermark = excluded.watermark, "
    "error = excluded.error, blob_path = excluded.blob_path, "
    "content_hash = excluded.content_hash, bytes = excluded.bytes, "
    "failed_at = excluded.failed_at, metadata = excluded.metadata";
constexpr char kDeleteFailure[] =
    "DELETE FROM import_failures WHERE source_type = ? AND source_path = ?";
constexpr char kListFailures[] =
    "SELECT source_type, source_path, watermark, error, blob_path, content_hash, bytes, "
    "failed_at, metadata FROM import_failures ORDER BY source_type ASC, source_path ASC";

base::Result<ImportState> ScanState(const sql::Statement& st) {
  ImportState s;
  s.SourceType = TRY(schema::ParseSourceType(st.ColumnText(0)));
  s.SourcePath = st.ColumnText(1);
  s.Watermark = st.ColumnText(2);
  s.ParserVersion = st.ColumnText(3);
  s.ParseOffset = st.ColumnInt64(4);
  s.PrefixHash = st.ColumnText(5);
  s.SessionID = st.ColumnText(6);
  s.RawPreserved = internal::DecodeBool(st.ColumnInt64(7));
  s.LastImportedAt = internal::DecodeTime(st.ColumnText(8));
  // A row from before kinds were kept has none: its kind is told once here.
  auto kind = copies::ParseKind(st.ColumnText(9));
  s.Kind = kind ? *kind : copies::KindOfUnrecordedState(s.SourceType, s.SourcePath);
  return s;
}

base::Result<ImportFailure> ScanFailure(const sql::Statement& st) {
  ImportFailure f;
  f.SourceType = TRY(schema::ParseSourceType(st.ColumnText(0)));
  f.SourcePath = st.ColumnText(1);
  f.Watermark = st.ColumnText(2);
  f.Error = st.ColumnText(3);
  f.BlobPath = st.ColumnText(4);
  f.ContentHash = st.ColumnText(5);
  f.Bytes = st.ColumnInt64(6);
  f.FailedAt = internal::DecodeTime(st.ColumnText(7));
  f.Metadata = internal::DecodeStringMap(st.ColumnText(8));
  return f;
}

}  // namespace

namespace {

base::Status UpsertStateOn(internal::Conn& conn, const base::Clock& clock, const ImportState& s) {
  if (s.SourceType.empty())
    return base::Fail(base::NewError("import state source type is required"));
  if (s.SourcePath.empty())
    return base::Fail(base::NewError("import state source path is required"));
  const std::string at =
      internal::EncodeTime(s.LastImportedAt.IsZero() ? clock.Now() : s.LastImportedAt);
  auto st = TRY(conn.Prepare(kUpsertState, "upsert import state"));
  st->BindTextRef(1, s.SourceType)
      .BindTextRef(2, s.SourcePath)
      .BindTextRef(3, s.Watermark)
      .BindTextRef(4, s.ParserVersion)
      .BindInt64(5, s.ParseOffset)
      .BindTextRef(6, s.PrefixHash)
      .BindTextRef(7, s.SessionID)
      .BindInt64(8, internal::EncodeBool(s.RawPreserved))
      .BindTextRef(9, at)
      .BindText(10, copies::KindText(s.Kind));
  return internal::RunStep(st, "upsert import state");
}

base::Result<ImportState> GetStateOn(internal::Conn& conn, std::string_view source_type,
                                     std::string_view source_path) {
  auto st = TRY(conn.Prepare(kGetState));
  st->BindText(1, source_type).BindText(2, source_path);
  if (!TRY(st->Step())) {
    return base::Fail(internal::NotFound(
        fmt::format("import state {} {}", base::Quote(source_type), base::Quote(source_path))));
  }
  return ScanState(*st);
}

}  // namespace

base::Status UpsertImportState(Tx& tx, const ImportState& s) {
  return UpsertStateOn(internal::StoreAccess::conn(tx), internal::StoreAccess::clock(tx.store()),
                       s);
}

base::Status UpsertImportState(Store& store, const ImportState& s) {
  return CommitWrite(store, "import state", [&](Tx& tx) { return UpsertImportState(tx, s); });
}

base::Result<ImportState> GetImportState(Reader read, std::string_view source_type,
                                         std::string_view source_path) {
  auto lease = TRY(internal::Use(read));
  return GetStateOn(*lease, source_type, source_path);
}

base::Result<std::vector<ImportState>> ListImportStates(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListStates, "list import states"));
  std::vector<ImportState> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), first ? "list import states" : "iterate import states"));
    }
    if (!*row) return out;
    out.push_back(TRY(ScanState(*st)));
  }
}

base::Result<std::vector<ImportState>> ListImportStatesOfSession(Reader read,
                                                                 std::string_view session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListSessionStates, "list import states of session"));
  st->BindText(1, session_id);
  std::vector<ImportState> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list import states of session"));
    if (!*row) return out;
    out.push_back(TRY(ScanState(*st)));
  }
}

base::Status UpsertImportFailure(Tx& tx, const ImportFailure& f) {
  if (f.SourceType.empty())
    return base::Fail(base::NewError("import failure source type is required"));
  if (f.SourcePath.empty())
    return base::Fail(base::NewError("import failure source path is required"));
  const std::string at = internal::EncodeTime(
      f.FailedAt.IsZero() ? internal::StoreAccess::clock(tx.store()).Now() : f.FailedAt);
  const std::string metadata = internal::EncodeStringMap(f.Metadata);
  auto st = TRY(internal::StoreAccess::conn(tx).Prepare(kUpsertFailure, "upsert import failure"));
  st->BindTextRef(1, f.SourceType)
      .BindTextRef(2, f.SourcePath)
      .BindTextRef(3, f.Watermark)
      .BindTextRef(4, f.Error)
      .BindTextRef(5, f.BlobPath)
      .BindTextRef(6, f.ContentHash)
      .BindInt64(7, f.Bytes)
      .BindTextRef(8, at)
      .BindTextRef(9, metadata);
  return internal::RunStep(st, "upsert import failure");
}

base::Status UpsertImportFailure(Store& store, const ImportFailure& f) {
  return CommitWrite(store, "import failure", [&](Tx& tx) { return UpsertImportFailure(tx, f); });
}

base::Status DeleteImportFailure(Tx& tx, std::string_view source_type,
                                 std::string_view source_path) {
  auto st = TRY(internal::StoreAccess::conn(tx).Prepare(kDeleteFailure, "delete import failure"));
  st->BindText(1, source_type).BindText(2, source_path);
  return internal::RunStep(st, "delete import failure");
}

base::Result<std::vector<ImportFailure>> ListImportFailures(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListFailures, "list import failures"));
  std::vector<ImportFailure> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), first ? "list import failures" : "iterate import failures"));
    }
    if (!*row) return out;
    out.push_back(TRY(ScanFailure(*st)));
  }
}

}  // namespace strovia::sqlite
