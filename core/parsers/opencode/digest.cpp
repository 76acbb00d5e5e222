// The digest of what one OpenCode session is built from, so that a walk can
// pass over a session whose rows did not change without building it.
#include <bit>
#include <cstring>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/parsers/opencode/internal.h"
#include "core/parsers/opencode/opencode.h"

namespace strovia::parsers::opencode::internal {
namespace {

// Every field is written with its length (or fixed size) in front, so that
// no two different row sets feed the hash the same bytes.
class Feed {
 public:
  // The length in front keeps neighbours apart: "ab" then "c" feeds other bytes than "a" then
  // "bc".
  void Bytes(std::string_view s) {
    Int(static_cast<int64_t>(s.size()));
    h_.Write(s);
  }
  // Writes eight bytes, lowest first, whatever the machine's own byte order: 258 gives 02 01 and
  // six zeros. The shift works on the unsigned value so that negative numbers are well defined
  // too.
  void Int(int64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    h_.Write(b, sizeof b);
  }
  void Tag(char c) { h_.Write(&c, 1); }
  // The offset counts as well, so the same instant in another zone changes the digest.
  void Time(const base::Time& t) {
    Int(t.UnixSeconds());
    Int(t.Nanosecond());
    Int(t.Offset());
  }
  // The kind goes first, because the integer 1 and the boolean true would otherwise both feed
  // Int(1).
  void Value(const dbwalk::Value& v) {
    Tag(static_cast<char>(v.kind()));
    switch (v.kind()) {
      case dbwalk::Kind::kNull:
        break;
      case dbwalk::Kind::kInt:
        Int(v.int_value());
        break;
      case dbwalk::Kind::kFloat:
        // Hashes the bit pattern, so no rounding or formatting is involved; 0.0 and -0.0 differ.
        Int(std::bit_cast<int64_t>(v.float_value()));
        break;
      case dbwalk::Kind::kBool:
        Int(v.bool_value() ? 1 : 0);
        break;
      default:
        Bytes(v.text());
        break;
    }
  }
  // Uses the raw JSON text, so a change in spacing or key order alone changes the digest. Data
  // that is not an object counts as empty.
  void Data(const opencode::Data& d) { Bytes(d.object.IsObject() ? d.object.RawText() : ""); }
  std::string Hex() const { return base::HexEncode(h_.Sum()); }

 private:
  base::Sha256Hasher h_;
};

}  // namespace

std::string sessionRowsDigest(std::string_view source_path, const dbwalk::Row& row,
                              const databaseRows& rows) {
  Feed f;
  // Comes in so that a new parser version changes the digest of unchanged rows, and they are built
  // again.
  f.Bytes(kParserVersion);
  f.Bytes(source_path);
  f.Int(static_cast<int64_t>(row.size()));
  for (size_t i = 0; i < row.size(); ++i) {
    f.Bytes(row.name(i));
    f.Value(row.value(i));
  }
  // A session whose project is not found hashes like one with an empty worktree.
  auto project = rows.projects.find(stringValue(row.Get("project_id")));
  f.Bytes(project != rows.projects.end() ? project->second : "");

  const std::string id = stringValue(row.Get("id"));
  const std::vector<sourceMessage>& messages = rows.MessagesOf(id);
  f.Int(static_cast<int64_t>(messages.size()));
  for (const sourceMessage& m : messages) {
    f.Bytes(m.id);
    f.Bytes(m.sessionID);
    f.Time(m.createdAt);
    f.Time(m.updatedAt);
    f.Data(m.data);
    const std::vector<sourcePart>& parts = rows.PartsOf(m.id);
    // The count marks where one message's parts end and the next message begins.
    f.Int(static_cast<int64_t>(parts.size()));
    for (const sourcePart& p : parts) {
      f.Bytes(p.id);
      f.Bytes(p.messageID);
      f.Bytes(p.sessionID);
      f.Time(p.createdAt);
      f.Time(p.updatedAt);
      f.Data(p.data);
    }
  }
  const std::vector<sourceSessionMessage>& session_messages = rows.SessionMessagesOf(id);
  f.Int(static_cast<int64_t>(session_messages.size()));
  for (const sourceSessionMessage& m : session_messages) {
    f.Bytes(m.id);
    f.Bytes(m.sessionID);
    f.Bytes(m.typeName);
    f.Int(m.seq);
    f.Time(m.createdAt);
    f.Time(m.updatedAt);
    f.Data(m.data);
  }
  return f.Hex();
}

}  // namespace strovia::parsers::opencode::internal
