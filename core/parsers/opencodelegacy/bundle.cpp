// The failure bundle: every file of a session that failed to parse, kept
// byte for byte with the layout and ids that put them back in place, and its
// strict reading, which replays the session from a private temporary tree.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/opencodelegacy/bundle_internal.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy.h"

namespace strovia::parsers::opencodelegacy {
namespace internal {

namespace fp = base::filepath;

// The unnamed pointer only selects the overload. BuildFailureBundle writes the same keys by hand,
// so a key renamed here must be renamed there too, or new bundles will no longer decode.
constexpr auto JsonFields(const failureBundleFile*) {
  return std::tuple{json::Field{"relative_path", &failureBundleFile::relativePath},
                    json::Field{"data", &failureBundleFile::data}};
}
// The files member nests the record above. As there, these names must stay in step with the keys
// written by BuildFailureBundle.
constexpr auto JsonFields(const failureBundle*) {
  return std::tuple{json::Field{"format", &failureBundle::format},
                    json::Field{"source_type", &failureBundle::sourceType},
                    json::Field{"parser_version", &failureBundle::parserVersion},
                    json::Field{"original_source_path", &failureBundle::originalSourcePath},
                    json::Field{"storage_layout", &failureBundle::storageLayout},
                    json::Field{"source_session_id", &failureBundle::sourceSessionID},
                    json::Field{"source_project_id", &failureBundle::sourceProjectID},
                    json::Field{"files", &failureBundle::files}};
}

namespace {

// The length test refuses a bare ".json", so cutting five characters off an accepted name leaves
// an id that is not empty. The extension must be in lower case here, unlike that of the
// session-info file.
bool IsJSONFileName(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

// Empty pieces are kept, so "part//x.json" gives "part", "" and "x.json", and an empty path gives
// one empty piece. The result thus always has a last element. The pieces are views into the path
// and must not outlive it.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The session-info file is recognised whatever the letter case of its
// extension, as where its session was read.
bool IsBundleSessionInfoPath(std::string_view rel, std::string_view expected) {
  // Only the extension may differ in case: "a/ses_1.JSON" matches "a/ses_1.json", but
  // "a/SES_1.json" does not. Equal lengths, both above kExt, keep the subtractions below from
  // wrapping round.
  constexpr size_t kExt = std::string_view(".json").size();
  return rel.size() == expected.size() && rel.size() > kExt &&
         rel.substr(0, rel.size() - kExt) == expected.substr(0, expected.size() - kExt) &&
         base::EqualFold(rel.substr(rel.size() - kExt), ".json");
}

// Only the last element of the bundle's path goes into the message, and the error is built as a
// malformed one, which sets it apart from read and write failures.
base::Error MalformedBundle(std::string_view path, std::string_view message) {
  return MalformedErrorf("parse legacy OpenCode failure bundle {}: {}", fp::Base(path), message);
}

}  // namespace

bool isBundleMessagePath(std::string_view layout, std::string_view session_id,
                         const std::vector<std::string_view>& s) {
  if (layout == kProjectLayout) {
    return s.size() == 4 && s[0] == "session" && s[1] == "message" && s[2] == session_id &&
           IsJSONFileName(s[3]);
  }
  return s.size() == 3 && s[0] == "message" && s[1] == session_id && IsJSONFileName(s[2]);
}

bool isBundlePartPath(std::string_view layout, std::string_view session_id,
                      const std::vector<std::string_view>& s) {
  // In the project layout a part's path names both session and message. In the other layout it
  // names only the message, so the path alone can't show that the part belongs to this session;
  // validateFailureBundle settles that through the message ids.
  if (layout == kProjectLayout) {
    return s.size() == 5 && s[0] == "session" && s[1] == "part" && s[2] == session_id &&
           !s[3].empty() && IsJSONFileName(s[4]);
  }
  return s.size() == 3 && s[0] == "part" && !s[1].empty() && IsJSONFileName(s[2]);
}

base::Status validateFailureBundle(const failureBundle& b) {
  if (b.sourceType != schema::kSourceOpenCode)
    return base::Fail(base::NewError("bundle source type is not opencode"));
  if (b.storageLayout != kCentralLayout && b.storageLayout != kProjectLayout) {
    return base::Fail(base::Errorf("unsupported storage layout {}", base::Quote(b.storageLayout)));
  }
  // Both ids are checked before they are built into the expected paths below.
  TRY(validateEntityID("session", b.sourceSessionID));
  TRY(validateEntityID("project", b.sourceProjectID));
  if (b.files.empty()) return base::Fail(base::NewError("failure bundle has no files"));

  std::string session_path =
      expectedSessionRelativePath(b.storageLayout, b.sourceProjectID, b.sourceSessionID);
  std::string project_path = fmt::format("project/{}.json", b.sourceProjectID);
  std::set<std::string> seen;
  std::set<std::string, std::less<>> message_ids;
  // Part references are collected and checked after the loop, because the file list need not put a
  // message before its parts.
  std::vector<std::string> part_message_ids;
  bool found_session = false;
  for (size_t i = 0; i < b.files.size(); ++i) {
    const std::string& rel = b.files[i].relativePath;
    if (base::Result<std::string> valid = validateRelativePath(rel); !valid) {
      return base::Fail(base::Wrapf(valid.error(), "file {}", i));
    }
    if (!seen.insert(rel).second)
      return base::Fail(base::Errorf("file {} duplicates relative path", i));
    // The segments point into the path held by the bundle, so ids that have to last beyond this
    // step are copied into strings.
    std::vector<std::string_view> segments = Segments(rel);
    // Once a session-info file has been found, another spelling of it, such as one ending in
    // ".JSON", is no longer accepted here and has to pass the remaining checks like any other
    // file.
    if (!found_session && IsBundleSessionInfoPath(rel, session_path)) {
      found_session = true;
    } else if (b.storageLayout == kCentralLayout && rel == project_path) {
      // the optional project file
    } else if (isBundleMessagePath(b.storageLayout, b.sourceSessionID, segments)) {
      std::string_view name = segments.back();
      // Removing the five characters of ".json" turns "msg_1.json" into the message id "msg_1".
      message_ids.insert(std::string(name.substr(0, name.size() - 5)));
    } else if (isBundlePartPath(b.storageLayout, b.sourceSessionID, segments)) {
      // The message id is the second segment from the end in both layouts, so
      // "part/msg_1/prt_1.json" gives "msg_1".
      part_message_ids.emplace_back(segments[segments.size() - 2]);
    } else {
      return base::Fail(base::Errorf("file {} is outside the captured session", i));
    }
  }
  if (!found_session)
    return base::Fail(base::NewError("failure bundle is missing session-info file"));
  // A part whose message was not captured would have nothing to attach to, so the bundle is
  // refused instead of being replayed without it.
  for (const std::string& mid : part_message_ids) {
    if (!message_ids.contains(mid)) {
      return base::Fail(base::Errorf("part path references missing message {}", base::Quote(mid)));
    }
  }
  return base::Ok();
}

base::Result<failureBundle> decodeFailureBundle(std::string_view path, std::string_view text) {
  // The first value is decoded in full before the text after it is looked at, so a fault inside
  // the bundle is reported ahead of anything trailing it.
  std::string_view first = opencode::firstJSONValue(text);
  failureBundle bundle;
  base::Result<json::Document> doc = json::Parse(first);
  if (!doc) return base::Fail(MalformedBundle(path, doc.error().message()));
  if (base::Status s = json::DecodeValue(doc->root(), bundle, json::DecodeOptions{.strict = true});
      !s) {
    return base::Fail(MalformedBundle(path, s.error().message()));
  }
  // The data field changes meaning here, from base64 text to the file's raw bytes. Code that runs
  // after this function can write it out as it is.
  for (failureBundleFile& f : bundle.files) {
    base::Result<std::string> bytes = base::Base64Decode(f.data);
    if (!bytes) return base::Fail(MalformedBundle(path, bytes.error().message()));
    f.data = std::move(*bytes);
  }
  constexpr std::string_view kMultiple = "source-native payload contains multiple JSON values";
  if (base::Status rest = opencode::checkTrailingJSON(text, first, kMultiple); !rest) {
    // Trailing text fails in two ways: a further JSON value gets the fixed message, while text
    // that can't be decoded carries its own error along.
    if (base::Is(rest.error(), opencode::ErrMultipleJSONValues))
      return base::Fail(MalformedBundle(path, kMultiple));
    return base::Fail(MalformedBundle(
        path, fmt::format("decode trailing source-native payload: {}", rest.error().message())));
  }
  return bundle;
}

}  // namespace internal

using namespace internal;

base::Result<std::string> BuildFailureBundle(std::string_view path) {
  resolvedLayout layout = TRY(resolveLayout(path));
  std::vector<std::string> files = TRY(RelatedFiles(path));
  std::vector<failureBundleFile> elements;
  for (const std::string& file : files) {
    // One unreadable file fails the whole bundle, so a bundle never silently lacks one of the
    // related files.
    base::Result<std::string> bytes = base::ReadFile(file);
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read legacy OpenCode failure source"));
    std::string rel = relativeSourcePath(layout.storageRoot, file);
    // This is the same path check the reader applies, so a path it would refuse stops the bundle
    // from being written in the first place.
    if (base::Result<std::string> valid = validateRelativePath(rel); !valid) {
      return base::Fail(base::Wrap(valid.error(), "bundle legacy OpenCode source"));
    }
    elements.push_back({std::move(rel), std::move(*bytes)});
  }
  // Sorting by relative path makes the output independent of the order in which RelatedFiles lists
  // the files.
  std::stable_sort(elements.begin(), elements.end(),
                   [](const failureBundleFile& a, const failureBundleFile& b) {
                     return a.relativePath < b.relativePath;
                   });

  std::string out;
  json::Writer w(out, json::WriteOptions{.indent = true, .trailing_newline = true});
  w.BeginObject();
  auto member = [&](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  member("format", kFailureBundleFormat);
  member("source_type", schema::kSourceOpenCode);
  member("parser_version", kParserVersion);
  member("original_source_path", layout.sessionPath);
  member("storage_layout", layout.layout);
  member("source_session_id", layout.sessionID);
  member("source_project_id", layout.projectID);
  w.Key("files");
  w.BeginArray();
  for (const failureBundleFile& f : elements) {
    w.BeginObject();
    member("relative_path", f.relativePath);
    // The captured files may be broken JSON or hold arbitrary bytes, so they are stored as base64
    // to survive inside a JSON string unchanged.
    member("data", base::Base64Encode(f.data));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (base::Status done = w.Finish(); !done) {
    return base::Fail(base::Wrap(done.error(), "encode legacy OpenCode failure bundle"));
  }
  return out;
}

FailureBundleParse ParseFailureBundleFile(std::string_view path, const ParseOptions& options) {
  FailureBundleParse result;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    result.Sessions = base::Fail(base::Wrap(text.error(), "open legacy OpenCode failure bundle"));
    return result;
  }
  {
    // The probe asks only whether this is a bundle at all. Text that doesn't parse, isn't an
    // object or has another format leaves Matched unset and reports no bundle error, so a caller
    // can tell such a file from a damaged bundle.
    base::Result<json::Document> probe = json::Parse(opencode::firstJSONValue(*text));
    if (!probe || !probe->root().IsObject()) return result;
    json::Value format = probe->root().Find("format");
    if (!format.IsString() || format.String() != kFailureBundleFormat) return result;
  }
  result.Matched = true;
  // The work runs in a lambda called on the spot, so that each early return, including those
  // inside TRY, ends up in Sessions while Matched stays true.
  result.Sessions = [&]() -> base::Result<std::vector<ParsedSession>> {
    failureBundle bundle = TRY(decodeFailureBundle(path, *text));
    if (base::Status valid = validateFailureBundle(bundle); !valid) {
      return base::Fail(MalformedBundle(path, valid.error().message()));
    }
    base::Result<ScopedTempDir> dir = ScopedTempDir::Create("strovia-opencode-legacy-failure-");
    if (!dir)
      return base::Fail(base::Wrap(dir.error(), "create legacy OpenCode failure replay directory"));
    std::string root = replayStorageRoot(dir->path(), bundle.storageLayout, bundle.sourceProjectID);
    // Every file is written before parsing starts, because the session file is read together with
    // the message and part files around it. Failures to create or write are wrapped plainly and
    // not as malformed, since they say nothing about the bundle's content.
    for (const failureBundleFile& f : bundle.files) {
      base::Result<std::string> target = secureMaterializedPath(root, f.relativePath);
      if (!target) return base::Fail(MalformedBundle(path, target.error().message()));
      if (base::Status made = base::MkdirAll(fp::Dir(*target), base::kPrivateDirMode); !made) {
        return base::Fail(base::Wrap(made.error(), "create failure replay directory"));
      }
      if (base::Status written = base::WriteFile(*target, f.data, base::kPrivateFileMode);
          !written) {
        return base::Fail(base::Wrap(written.error(), "write failure replay source"));
      }
    }
    std::string session_rel = expectedSessionRelativePath(
        bundle.storageLayout, bundle.sourceProjectID, bundle.sourceSessionID);
    // The expected path ends in ".json", but the file was written under the bundle's own spelling.
    // Without this lookup a "ses_1.JSON" would not be found on a case-sensitive file system.
    for (const failureBundleFile& f : bundle.files) {
      if (IsBundleSessionInfoPath(f.relativePath, session_rel)) {
        session_rel = f.relativePath;
        break;
      }
    }
    base::Result<std::string> session_path = secureMaterializedPath(root, session_rel);
    if (!session_path) return base::Fail(MalformedBundle(path, session_path.error().message()));

    ParsedSession parsed = TRY(ParseSessionFile(*session_path, options));
    nativeSnapshot native = TRY(nativeFromEncodedSnapshot(parsed));
    // The session should point back at where it was first read and not at the temporary tree. A
    // blank original path falls back to the path of the bundle itself.
    std::string source_path(base::TrimSpace(bundle.originalSourcePath));
    if (source_path.empty()) source_path = std::string(path);
    // The size handed over is that of the bundle text, not of the replayed session file, and the
    // parser version is the one recorded in the bundle.
    TRY(finalizeReplay(native, parsed, bundle.parserVersion, source_path, path,
                       static_cast<int64_t>(text->size())));
    std::vector<ParsedSession> sessions;
    sessions.push_back(std::move(parsed));
    return sessions;
  }();
  return result;
}

}  // namespace strovia::parsers::opencodelegacy
