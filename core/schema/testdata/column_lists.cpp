// Compiled, never linked, by the field-list checks in ../CMakeLists.txt: a
// record, its table, its statements, its comparison and its JSON, with one
// list made to disagree per check, chosen with -D. Each disagreement must
// stop the build with its own message; AGREE must compile.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/schema/columns.h"
#include "core/schema/compare.h"

namespace strovia::schema {

// A member of Note that is itself a record: its two fields become the columns range_start and
// range_end in the statements below.
struct Span {
  int64_t Start = 0;
  int64_t End = 0;
};

struct Note {
  std::string ID;
  std::string SessionID;
  Span Range;
  base::Time CreatedAt;
#if defined(MEMBER_NOT_IN_TABLE) || defined(MEMBER_NOT_COMPARED)
  // Stands in neither the JSON list nor the statements, so the record has one member more than its
  // lists.
  std::string Author;
#endif
};

// The pointer only selects the overload by its type; its value is not used.
constexpr auto JsonFields(const Span*) {
  return std::tuple{json::Field{"Start", &Span::Start}, json::Field{"End", &Span::End}};
}

// The order here sets the column numbers used by the checks at the end: id 0, session_id 1,
// range_start 2, range_end 3, created_at 4.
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
// Leaves range_end out of the inserted columns but keeps four parameters for four columns, so the
// counts agree and only the column list is wrong.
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
// Five columns with four parameters; the column names themselves are complete.
constexpr char kUpsert[] =
    "INSERT INTO notes(id, session_id, range_start, range_end, created_at) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "range_start = excluded.range_start, range_end = excluded.range_end, "
    "created_at = excluded.created_at";
#elif defined(COLUMN_NOT_UPDATED)
// Inserts range_end but does not update it on conflict, so an existing row would keep its old
// value.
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

#if defined(COLUMN_NOT_IN_SELECT)
constexpr char kSelect[] = "SELECT id, session_id, range_start, created_at FROM notes";
#elif defined(UNKNOWN_COLUMN_IN_SELECT)
constexpr char kSelect[] =
    "SELECT n.id, n.session_id, n.range_start, n.range_end, n.created_at, n.author FROM notes AS n";
#elif defined(COLUMN_TWICE_IN_SELECT)
// Every column is present, and the second id is the only disagreement.
constexpr char kSelect[] =
    "SELECT id, session_id, range_start, range_end, created_at, id FROM notes";
#else
// Names the columns in another order than the table and through an alias, so the agreeing build
// also shows that neither matters.
constexpr char kSelect[] =
    "SELECT n.created_at, n.id, n.session_id, n.range_end, n.range_start FROM notes AS n";
#endif

// The time a note is recorded again does not make it another note.
template <>
struct NotCompared<Note> {
#if defined(NOT_COMPARED_ELSEWHERE)
  // Span::End is a member of Span, not of Note itself, so it cannot be named here.
  static constexpr auto members() { return std::tuple{&Note::CreatedAt, &Span::End}; }
#else
  static constexpr auto members() { return std::tuple{&Note::CreatedAt}; }
#endif
};

// A record that travels as JSON with a member its table leaves out.
struct Draft {
  std::string ID;
  std::string Body;
  // Missing from the JSON list below, so JsonLeftOut has to name it and give a reason.
  std::string Cached;
};

constexpr auto JsonFields(const Draft*) {
  return std::tuple{json::Field{"id", &Draft::ID}, json::Field{"body", &Draft::Body}};
}

#if defined(LEFT_OUT_NOT_A_MEMBER)
// Points at a member of Note where one of Draft is needed.
constexpr auto JsonLeftOut(const Draft*) {
  return json::LeftOut{"the cache is rebuilt after reading", &Note::ID};
}
#elif defined(LEFT_OUT_WITHOUT_REASON)
constexpr auto JsonLeftOut(const Draft*) { return json::LeftOut{"", &Draft::Cached}; }
#elif !defined(LEFT_OUT_NOT_NAMED)
constexpr auto JsonLeftOut(const Draft*) {
  return json::LeftOut{"the cache is rebuilt after reading", &Draft::Cached};
}
#endif

#if !defined(MEMBER_NOT_COMPARED)
// Skipped for MEMBER_NOT_COMPARED, because the extra member is missing from the table too and this
// assertion would stop the build before the comparison's own message could be seen.
static_assert(ListsEveryMember<Notes>(), "a member is missing from its table");
#endif
static_assert(InsertNamesEveryColumn<Notes>(kUpsert));
static_assert(UpsertUpdatesEveryColumn<Notes>(kUpsert));
constexpr auto kSelectAt = SelectColumns<Notes>(kSelect);
// Each entry gives a column's place in the SELECT: id (0) is read from place 1, range_start (2)
// from 4, range_end (3) from 3 and created_at (4) from 0.
static_assert(kSelectAt[0] == 1 && kSelectAt[2] == 4 && kSelectAt[3] == 3 && kSelectAt[4] == 0);

// Nothing calls these functions; compiling their bodies instantiates the comparison and the JSON
// templates.
inline bool SameNote(const Note& a, const Note& b) { return SameRecord(a, b); }
inline base::Result<std::string> NoteJson(const Note& n) { return json::Marshal(n); }
inline base::Result<std::string> DraftJson(const Draft& d) { return json::Marshal(d); }

}  // namespace strovia::schema
