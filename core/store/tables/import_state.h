// How far capture got with each source file, and why files failed to
// parse (records in archive_state.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

// Inserts or replaces the state of (type, path); a zero time becomes now.
base::Status UpsertImportState(Tx& tx, const ImportState& state);
// The same as a write of its own, through the committer (a unit of one).
base::Status UpsertImportState(Store& store, const ImportState& state);
// ErrNotFound (wrapped) when the source was never recorded.
base::Result<ImportState> GetImportState(Reader read, std::string_view source_type,
                                         std::string_view source_path);
// By source type, then path.
base::Result<std::vector<ImportState>> ListImportStates(Reader read);
// The states of the files whose imports wrote the session, by source type
// then path.
base::Result<std::vector<ImportState>> ListImportStatesOfSession(Reader read,
                                                                 std::string_view session_id);
// ---- the copies of a session that several files hold (file_shares.cpp) ----

// One file whose import state names a session.
struct SessionCopy {
  std::string SessionID;
  std::string SourceType;
  std::string SourcePath;
  std::string Watermark;
};
// The files of every session that the import states of more than one file
// name, by session, then source type and path.
base::Result<std::vector<SessionCopy>> ListSharedSessionCopies(Reader read);
// Sessions whose counts a write changed without deriving them from their
// copies (an older release's write), by id; and taking one off that list.
base::Result<std::vector<std::string>> ListCopiesStaleSessions(Reader read);
base::Status ClearCopiesStale(Tx& tx, std::string_view session_id);
// The same as a write of its own (a unit of one).
base::Status ClearCopiesStale(Store& store, std::string_view session_id);
// Whether the session is on that list.
base::Result<bool> CopiesStale(Reader read, std::string_view session_id);
// Puts the session on that list: a file that held it holds another now, and
// the session is to be derived again from the copies left.
base::Status MarkCopiesStale(Tx& tx, std::string_view session_id);
// Deletes one file's share of the session: the messages, the events that
// belong to them, the chunks that start at one of their seqs (with their
// full-text rows and embeddings), and their owner records. Rows of other
// files stay.
struct FileRows {
  std::vector<std::string> MessageIDs;
  std::vector<int64_t> Seqs;
};
base::Status ClearFileRows(Tx& tx, std::string_view session_id, const FileRows& rows);

base::Status UpsertImportFailure(Tx& tx, const ImportFailure& failure);
// The same as a write of its own (a unit of one).
base::Status UpsertImportFailure(Store& store, const ImportFailure& failure);
// Deleting an absent failure succeeds.
base::Status DeleteImportFailure(Tx& tx, std::string_view source_type,
                                 std::string_view source_path);
// By source type, then path.
base::Result<std::vector<ImportFailure>> ListImportFailures(Reader read);

}  // namespace strovia::sqlite
