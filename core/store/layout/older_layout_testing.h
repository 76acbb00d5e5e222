// An archive of the layout the releases before each session's secrets had a
// row (and each chunk's record its rules) left behind: what a writer of this
// build adds to it, for tests of readers that find such an archive.
#pragma once

namespace strovia::sqlite::testing {

// Turns an archive of this build's layout into the older one (run on a
// connection of its own, outside any store).
inline constexpr char kOlderLayout[] =
    "DROP TRIGGER chunk_secrets_on_unversioned_update;"
    "DROP INDEX idx_chunk_secrets_unversioned;"
    "DROP TRIGGER session_secrets_on_session_delete;"
    "DROP TRIGGER session_secrets_on_title_update;"
    "DROP TRIGGER session_secrets_on_message_update;"
    "DROP TRIGGER session_secrets_on_purge;"
    "DROP TABLE session_secrets;"
    "ALTER TABLE chunk_secrets DROP COLUMN rules_version;"
    "ALTER TABLE import_state DROP COLUMN copy_kind;"
    "DELETE FROM store_meta WHERE k = 'layout_checked'";

// What a writer says it adds to such an archive.
inline constexpr char kOlderLayoutGaps[] =
    "table session_secrets, column import_state.copy_kind, column chunk_secrets.rules_version, "
    "1 index, 5 triggers";

}  // namespace strovia::sqlite::testing
