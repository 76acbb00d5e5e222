// Copies: their kinds, their paths, and the pulled copy's records.
#include "core/copies/copies.h"

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace strovia::copies {

namespace {

struct KindName {
  CopyKind kind;
  std::string_view text;
};
// Read in both directions, by kind in KindText and by text in ParseKind, so each kind and each
// text may stand here only once: the first match wins. A kind without a row would be stored as the
// first row's text and read back as AgentFile.
constexpr KindName kKindNames[] = {
    {CopyKind::AgentFile, "agent_file"},
    {CopyKind::RestoredCopy, "restored_copy"},
    {CopyKind::PulledCopy, "pulled_copy"},
    {CopyKind::StoredRows, "stored_rows"},
};

}  // namespace

std::string_view KindText(CopyKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.text;
  }
  // Reached only by a value with no row in the table. It relies on agent_file staying first.
  return kKindNames[0].text;
}

std::optional<CopyKind> ParseKind(std::string_view text) {
  for (const KindName& k : kKindNames) {
    if (k.text == text) return k.kind;
  }
  return std::nullopt;
}

CopyKind KindOfUnrecordedState(std::string_view source_type, std::string_view source_path) {
  // Only the name of the immediate parent directory counts, whatever the data directory is: a file
  // in a subdirectory of the copies' directory is an agent's file.
  if (base::filepath::Base(base::filepath::Dir(source_path)) != kRestoredCopiesDir)
    return CopyKind::AgentFile;
  // Both tests must hold. A file with the pulled prefix but another source type, such as codex,
  // falls through to RestoredCopy.
  if (source_type == schema::kSourceImport &&
      base::filepath::Base(source_path).starts_with(kPulledPrefix)) {
    return CopyKind::PulledCopy;
  }
  return CopyKind::RestoredCopy;
}

std::string RestoredCopiesDir(std::string_view data_dir) {
  return base::filepath::Join(data_dir, kRestoredCopiesDir);
}

std::string PulledCopyPath(std::string_view data_dir, std::string_view session_id) {
  std::string name(kPulledPrefix);
  // Works on bytes, so a two-byte UTF-8 letter becomes two underscores. Different ids can end up
  // alike here: "s/1" and "s_1" both give "s_1".
  for (char c : session_id.substr(0, 64)) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    name.push_back(safe ? c : '_');
  }
  // The hash covers the uncut id and tells such ids apart. The name is at most 7 + 64 + 1 + 16 + 6
  // = 94 bytes long.
  name += "-" + base::HexEncode(base::Sha256(session_id)).substr(0, 16) + ".jsonl";
  return base::filepath::Join(RestoredCopiesDir(data_dir), name);
}

base::Status AppendPulledMessage(std::string& out, const schema::Message& m) {
  // The writer appends straight to `out`, which may already hold earlier lines, so this is the
  // length to cut back to on failure.
  const size_t before = out.size();
  json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String(m.ID);
  w.Key("seq");
  w.Int(m.Seq);
  w.Key("role");
  w.String(m.Role);
  w.Key("text");
  w.String(m.Text);
  w.Key("at");
  w.Int(m.CreatedAt.UnixNanoseconds());
  w.EndObject();
  if (auto st = w.Finish(); !st) {
    out.resize(before);  // no half a line for the next one to follow
    return st;
  }
  out.push_back('\n');
  return base::Ok();
}

base::Result<std::vector<schema::Message>> ParsePulledCopy(std::string_view data,
                                                           const std::string& session_id,
                                                           std::string_view path) {
  std::vector<schema::Message> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    // A last line without a newline is still read; `start` then becomes data.size() + 1, which
    // ends the loop.
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    start = end + 1;
    if (base::TrimSpace(line).empty()) continue;
    json::Document doc = TRY(json::Parse(line));
    const json::Value v = doc.root();
    auto id = v.Find("id").AsString();
    auto seq = v.Find("seq").AsInt64();
    auto role = v.Find("role").AsString();
    auto text = v.Find("text").AsString();
    auto at = v.Find("at").AsInt64();
    // A missing key and a value of the wrong type both end here, while empty strings and zeros
    // pass. One bad line fails the whole parse, and the messages before it are not returned.
    if (!id || !seq || !role || !text || !at) {
      return base::Fail(base::Errorf("pulled copy {}: malformed message", base::Quote(path)));
    }
    schema::Message m;
    m.ID = std::string(*id);
    m.SessionID = session_id;
    m.Seq = *seq;
    m.Role = std::string(*role);
    m.Text = std::string(*text);
    m.CreatedAt = base::Time::UnixNano(*at);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<schema::Message>> ReadPulledCopy(const std::string& path,
                                                          const std::string& session_id) {
  const std::string data = TRY(base::ReadFile(path));
  return ParsePulledCopy(data, session_id, path);
}

}  // namespace strovia::copies
