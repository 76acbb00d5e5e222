// Compiled, never linked, by the column-list checks in ../CMakeLists.txt: a
// record, its table and its statements, with one list made to disagree per
// check, chosen with -D. Each disagreement must stop the build with its own
// message; AGREE must compile.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/schema/columns.h"

namespace strovia::schema {

struct Span {
  int64_t Start = 0;
  int64_t End = 0;
};

struct Note {
  std::string ID;
  std::string SessionID;
  Span Range;
  base::Time CreatedAt;
#if defined(MEMBER_NOT_IN_TABLE)
  std::string Author;
#endif
};

constexpr auto JsonFields(const Span*) {
  return std::tuple{json::Field{"Start", &Span::Start}, json::Field{"End", &Span::End}};
}

constexpr auto JsonFields(const Note*) {
  return std::tuple{
      json::Field{"ID", &Note::ID},
      json::Field{"SessionID", &Note::SessionID},
      json::Field{"Range", &Note::Range},
      json::Field{"CreatedAt", &Note::CreatedAt},
  };
}

using Notes = FieldsOf<Note>;

#if defined(COLUMN_NOT_IN_INSERT)
constexpr char kUpsert[] =
    "INSERT INTO notes(id, session_id, range_start, created_at) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "range_start = excluded.range_start, range_end = excluded.range_end, "
    "created_at = excluded.created_at";
#elif defined(UNKNOWN_COLUMN_IN_INSERT)
constexpr char kUpsert[] =
    "INSERT INTO notes(id, session_id, range_start, range_end, created_at, author) "
    "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "range_start = excluded.range_start, range_end = excluded.range_end, "
    "created_at = excluded.created_at";
#elif defined(PARAMETER_MISSING)
constexpr char kUpsert[] =
    "INSERT INTO notes(id, session_id, range_start, range_end, created_at) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "range_start = excluded.range_start, range_end = excluded.range_end, "
    "created_at = excluded.created_at";
#elif defined(COLUMN_NOT_UPDATED)
constexpr char kUpsert[] =
    "INSERT INTO notes(id, session_id, range_start, range_end, created_at) VALUES(?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "range_start = excluded.range_start, created_at = excluded.created_at";
#else
constexpr char kUpsert[] =
    "INSERT INTO notes(id, session_id, range_start, range_end, created_at) VALUES(?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "range_start = excluded.range_start, range_end = excluded.range_end, "
    "created_at = excluded.created_at";
#endif

static_assert(ListsEveryMember<Notes>(), "a member is missing from its table");
static_assert(InsertNamesEveryColumn<Notes>(kUpsert));
static_assert(UpsertUpdatesEveryColumn<Notes>(kUpsert));

}  // namespace strovia::schema
