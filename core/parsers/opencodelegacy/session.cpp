// The storage layouts, the reading and ordering of one session's files, and
// the session record built from them.
#include <dirent.h>

#include <algorithm>
#include <memory>

#include "core/base/files.h"
#include "core/base/json/value.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy.h"

namespace strovia::parsers::opencodelegacy {
namespace internal {

namespace fp = base::filepath;

// Works on the text of the path once it has been made absolute, so a session file that does not
// exist still resolves. IsSessionInfoPath and RelatedFiles both depend on that.
base::Result<resolvedLayout> resolveLayout(std::string_view path) {
  if (base::TrimSpace(path).empty())
    return base::Fail(base::NewError("opencode legacy session path is required"));
  base::Result<std::string> absolute = fp::Abs(path);
  if (!absolute)
    return base::Fail(base::Wrap(absolute.error(), "resolve opencode legacy session path"));
  resolvedLayout out;
  out.sessionPath = fp::Clean(*absolute);
  auto unsupported = [&] {
    return base::Fail(base::Errorf("unsupported opencode legacy session path {}", path));
  };

  std::string ext = fp::Ext(out.sessionPath);
  // The extension is matched in any letter case, so S1.JSON is accepted with id S1, while
  // listJSONFiles takes only the lower-case form for messages and parts.
  if (base::ToLower(ext) != ".json") return unsupported();
  std::string name = fp::Base(out.sessionPath);
  // Only the last extension is cut: s.1.json gives the id s.1, and a file named just .json gives
  // an empty id, which is refused below.
  out.sessionID = name.substr(0, name.size() - ext.size());
  std::string d1 = fp::Dir(out.sessionPath);
  std::string d2 = fp::Dir(d1);
  std::string d3 = fp::Dir(d2);
  // For /S/storage/session/p1/s1.json, d1 ends in p1, d2 in session and d3 in storage. A file
  // lying directly in session is one level short and fails here.
  if (fp::Base(d2) != "session" || fp::Base(d3) != "storage" || out.sessionID.empty())
    return unsupported();
  out.storageRoot = d3;
  out.layout = std::string(kCentralLayout);
  out.projectID = fp::Base(d1);
  // A directory named info is ambiguous. Under /R/project/p1/storage it marks the project layout
  // and the id p1 comes from above the storage root; under /S/storage it is a central project
  // whose id is info.
  if (out.projectID == "info" && fp::Base(fp::Dir(fp::Dir(d3))) == "project") {
    out.layout = std::string(kProjectLayout);
    out.projectID = fp::Base(fp::Dir(d3));
  }
  if (out.projectID.empty() || out.projectID == "." || out.projectID == "/") return unsupported();
  return out;
}

// Has to give the same directory as expectedMessageRelativePath, because a replay writes its files
// by that function and reads them back through this one.
std::string messageDirectory(const resolvedLayout& l) {
  if (l.layout == kProjectLayout) return fp::Join(l.storageRoot, "session", "message", l.sessionID);
  return fp::Join(l.storageRoot, "message", l.sessionID);
}

// The central layout finds parts by message id alone, while the project layout puts the session id
// in front. expectedPartRelativePath has to follow the same shape.
std::string partDirectory(const resolvedLayout& l, std::string_view message_id) {
  if (l.layout == kProjectLayout)
    return fp::Join(l.storageRoot, "session", "part", l.sessionID, message_id);
  return fp::Join(l.storageRoot, "part", message_id);
}

std::string entityID(std::string_view path) {
  std::string name = fp::Base(path);
  return name.substr(0, name.size() - fp::Ext(name).size());
}

// A failed stat counts as not regular, so callers skip such a path and do not report it.
bool isRegularFile(const std::string& path) {
  base::Result<base::FileInfo> info = base::Stat(path);
  return info && info->IsRegular();
}

// A directory that cannot be opened gives an empty list, which is how a session without messages,
// or a message without part files, gets through without an error.
std::vector<std::string> listJSONFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {};
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The size test has to come first: for a name shorter than five characters the subtraction
    // would wrap around and substr would throw.
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting makes the result the same on every run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string path = fp::Join(directory, name);
    if (isRegularFile(path)) out.push_back(std::move(path));
  }
  return out;
}

// Two kinds of error leave here: a failed read is a plain error, while bad content is a malformed
// one. Callers tell them apart with IsMalformed, so a new check on the content should use
// MalformedErrorf.
base::Result<Data> readJSONObject(const std::string& path, std::string_view kind) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "open opencode legacy {}", kind));
  std::string name = fp::Base(path);
  std::string_view text = *bytes;
  // Only the first value is parsed, and what follows it is checked last. So "[] x" is reported as
  // an array, and "{} x" as trailing data.
  std::string_view first = opencode::firstJSONValue(text);
  auto doc = std::make_shared<json::Document>();
  if (base::Status parsed = doc->Parse(first); !parsed) {
    return base::Fail(
        MalformedErrorf("parse opencode legacy {} {}: {}", kind, name, parsed.error()));
  }
  json::Value root = doc->root();
  if (root.IsNull())
    return base::Fail(
        MalformedErrorf("parse opencode legacy {} {}: expected JSON object", kind, name));
  if (!root.IsObject()) {
    return base::Fail(
        MalformedErrorf("parse opencode legacy {} {}: cannot decode JSON {} into an object", kind,
                        name, json::KindName(root.kind())));
  }
  if (base::Status rest = opencode::checkTrailingJSON(text, first, "multiple JSON values"); !rest) {
    return base::Fail(MalformedErrorf("parse opencode legacy {} {}: trailing data: {}", kind, name,
                                      rest.error().message()));
  }
  // root views into the document, so both are returned together. Code that copies the value out
  // has to keep the owner alive for as long as it uses it.
  return Data{std::move(doc), root};
}

// The position also counts elements that are skipped: for message m1, a list of a string and two
// objects gives m1-embedded-0001 and m1-embedded-0002. The zero padding lets the later sort by id,
// which compares text, keep array order through position 9999.
std::vector<sourcePart> embeddedParts(const sourceMessage& message) {
  std::vector<sourcePart> parts;
  json::Value list = message.data.object.Find("parts");
  if (!list.IsArray()) return parts;
  size_t j = 0;
  for (json::Value element : list.elements()) {
    size_t position = j++;
    if (!element.IsObject()) continue;
    sourcePart part;
    part.id = fmt::format("{}-embedded-{:04d}", message.id, position);
    // Sharing the message's path is what marks the part as embedded: attachSourceSnapshot compares
    // the two paths to set its flag.
    part.path = message.path;
    part.data = Data{message.data.owner, element};
    part.createdAt = partTimestamp(element, message.createdAt);
    parts.push_back(std::move(part));
  }
  return parts;
}

bool messageBefore(const sourceMessage& a, const sourceMessage& b) {
  // This test must precede the zero checks. Two messages without a time are equal here and fall
  // back to id order; below, each would be neither before nor after the other.
  if (a.createdAt == b.createdAt) return a.id < b.id;
  if (a.createdAt.IsZero()) return false;
  if (b.createdAt.IsZero()) return true;
  return a.createdAt.Before(b.createdAt);
}

std::string relativeSourcePath(const std::string& root, const std::string& path) {
  base::Result<std::string> rel = fp::Rel(root, path);
  return rel ? *rel : fp::Clean(path);
}

}  // namespace internal

namespace {

using namespace internal;

// Gives a real empty object in place of an absent value, so lookups find nothing and
// attachSourceSnapshot leaves the project record out.
Data EmptyObject() {
  auto doc = std::make_shared<json::Document>();
  (void)doc->Parse("{}");
  json::Value root = doc->root();
  return Data{std::move(doc), root};
}

// A project file that is absent, or is not a regular file, is no error, but one that exists and
// does not parse fails the whole session.
base::Result<Data> ReadProject(const resolvedLayout& layout) {
  if (layout.layout != kCentralLayout) return EmptyObject();
  std::string path = fp::Join(layout.storageRoot, "project", layout.projectID + ".json");
  if (!isRegularFile(path)) return EmptyObject();
  return readJSONObject(path, "project");
}

// One unreadable or malformed message or part fails the whole session, so a partial list is never
// returned.
base::Result<std::vector<sourceMessage>> ReadMessages(const resolvedLayout& layout) {
  std::vector<sourceMessage> messages;
  for (std::string& path : listJSONFiles(messageDirectory(layout))) {
    sourceMessage m;
    m.data = TRY(readJSONObject(path, "message"));
    m.id = entityID(path);
    // The path is moved away here, so the id has to be taken from it first. The time below has to
    // be set before the parts, which are given it.
    m.path = std::move(path);
    m.createdAt = messageTimestamp(m.data.object);
    for (std::string& part_path : listJSONFiles(partDirectory(layout, m.id))) {
      sourcePart p;
      p.data = TRY(readJSONObject(part_path, "part"));
      p.id = entityID(part_path);
      p.path = std::move(part_path);
      p.createdAt = partTimestamp(p.data.object, m.createdAt);
      m.parts.push_back(std::move(p));
    }
    // Embedded parts are used only when no part file was found, so the two sources are never
    // mixed. The message's id, path and time must already be set, because embeddedParts copies
    // from them.
    if (m.parts.empty()) m.parts = embeddedParts(m);
    // File name order is not id order: a-1.json sorts before a.json, since '-' precedes '.', but
    // the id a sorts before a-1.
    std::stable_sort(m.parts.begin(), m.parts.end(),
                     [](const sourcePart& a, const sourcePart& b) { return a.id < b.id; });
    messages.push_back(std::move(m));
  }
  std::stable_sort(messages.begin(), messages.end(), messageBefore);
  return messages;
}

// The session's directory wins, then the worktree joined with the session's path, then the first
// message that names a path, then the worktree alone. A session path without a worktree is passed
// over. An empty result sends ParseSessionFile to the path in its options.
std::string SessionProjectPath(const json::Value& session, const json::Value& project,
                               const std::vector<sourceMessage>& messages) {
  std::string directory = extractString(session, {"directory"});
  if (!directory.empty()) return directory;
  std::string worktree = extractString(project, {"worktree"});
  std::string path = extractString(session, {"path"});
  if (!worktree.empty() && !path.empty()) return fp::Join(worktree, path);
  for (const sourceMessage& m : messages) {
    std::string p = messageProjectPath(m.data.object);
    if (!p.empty()) return p;
  }
  return worktree;
}

}  // namespace

bool IsSessionInfoPath(std::string_view path) { return resolveLayout(path).has_value(); }

// Lists the files ParseSessionFile would read, using the same directory helpers and the same rule
// for the project file. A change to what is read there has to be made here too. Messages are not
// opened, since the part directory follows from the file name.
base::Result<std::vector<std::string>> RelatedFiles(std::string_view path) {
  resolvedLayout layout = TRY(resolveLayout(path));
  std::vector<std::string> files{layout.sessionPath};
  if (layout.layout == kCentralLayout) {
    std::string project = fp::Join(layout.storageRoot, "project", layout.projectID + ".json");
    if (isRegularFile(project)) files.push_back(project);
  }
  for (const std::string& message : listJSONFiles(messageDirectory(layout))) {
    files.push_back(message);
    for (std::string& part : listJSONFiles(partDirectory(layout, entityID(message))))
      files.push_back(std::move(part));
  }
  // Sorted, so equal paths are neighbours: which duplicate is kept does not
  // matter once they are cleaned.
  for (std::string& f : files) f = fp::Clean(f);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Reads every file before building anything, so a failed read returns no half-filled record. The
// order after that matters: messages are normalized first, then title, times and counts are
// derived from them, and the snapshot comes last.
base::Result<ParsedSession> ParseSessionFile(std::string_view path, const ParseOptions& options) {
  resolvedLayout layout = TRY(resolveLayout(path));
  Data session = TRY(readJSONObject(layout.sessionPath, "session"));
  Data project = TRY(ReadProject(layout));
  std::vector<sourceMessage> messages = TRY(ReadMessages(layout));
  const json::Value& info = session.object;

  ParsedSession parsed;
  parsed.RawPath = layout.sessionPath;
  parsed.ParserVersion = std::string(kParserVersion);
  // The offset is the size of the session file alone, without messages and parts. If the stat
  // fails, the field keeps its initial value.
  if (base::Result<base::FileInfo> stat = base::Stat(layout.sessionPath))
    parsed.ParseOffset = stat->size;

  schema::Session& s = parsed.Session;
  s.ID = opencode::stableID({"opencode", layout.sessionID});
  s.SourceType = std::string(schema::kSourceOpenCode);
  s.SourceSessionID = layout.sessionID;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.RepoRemote = options.RepoRemote;
  s.Branch = options.Branch;
  s.ProjectPath = SessionProjectPath(info, project.object, messages);
  if (s.ProjectPath.empty()) s.ProjectPath = options.ProjectPath;
  s.Title = extractString(info, {"title"});
  s.Status =
      std::string(nestedTimestamp(info, {"time", "archived"}).IsZero() ? schema::kStatusActive
                                                                       : schema::kStatusArchived);
  s.StartedAt = nestedTimestamp(info, {"time", "created"});
  s.Metadata = {{"parser_version", std::string(kParserVersion)},
                {"format", std::string(kSessionFormat)},
                {"source_path", layout.sessionPath},
                {"storage_layout", layout.layout},
                {"source_project_id", layout.projectID}};
  if (std::string version = extractString(info, {"version"}); !version.empty()) {
    s.Metadata["source_version"] = version;
  }
  if (std::string parent = extractString(info, {"parentID"}); !parent.empty()) {
    s.Metadata["source_parent_id"] = parent;
  }

  // Title, start, update time and counts below all read the lists this loop fills.
  for (const sourceMessage& m : messages) normalizeMessage(parsed, m, options);

  // Takes the first user message in sorted order, which need not be the first message. The search
  // stops there even if its text is empty, and the id then supplies the title.
  if (s.Title.empty()) {
    for (const schema::Message& m : parsed.Messages) {
      if (m.Role == schema::kRoleUser) {
        s.Title = m.Text;
        break;
      }
    }
  }
  if (s.Title.empty()) s.Title = "OpenCode session " + layout.sessionID;
  if (s.StartedAt.IsZero())
    s.StartedAt = opencode::earliestTimestamp(parsed.Messages, parsed.Events);
  s.UpdatedAt = opencode::latestTimestamp(nestedTimestamp(info, {"time", "updated"}),
                                          parsed.Messages, parsed.Events);
  // The counts carry on from the caller's bases: a base of 10 and four messages give 14.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(parsed.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(parsed.Events.size());

  // Must stay last, because the encoder is given the whole parsed record and a field set
  // afterwards would not reach the snapshot.
  if (base::Status attached = attachSourceSnapshot(parsed, layout, session, project, messages);
      !attached) {
    return base::Fail(base::Wrapf(attached.error(), "encode legacy OpenCode session {} snapshot",
                                  layout.sessionID));
  }
  return parsed;
}

}  // namespace strovia::parsers::opencodelegacy
