// The "jsonl" format: one file per record kind, one compact JSON object and a
// line feed per record, every member present with the record's field name as
// its key. The shared JSON declarations of the schema write empty maps and
// lists as null; this format writes {} and [], so it declares its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/exporter/internal.h"

namespace strovia::exporter {

namespace {

using json::Field;

template <typename T>
struct ExportFields;

template <>
struct ExportFields<schema::Session> {
  static constexpr auto fields() {
    using S = schema::Session;
    return std::tuple{
        Field{"ID", &S::ID},
        Field{"SourceType", &S::SourceType},
        Field{"SourceSessionID", &S::SourceSessionID},
        Field{"AccountHint", &S::AccountHint},
        Field{"MachineID", &S::MachineID},
        Field{"ProjectPath", &S::ProjectPath},
        Field{"RepoRemote", &S::RepoRemote},
        Field{"Branch", &S::Branch},
        Field{"Title", &S::Title},
        Field{"Status", &S::Status},
        Field{"StartedAt", &S::StartedAt},
        Field{"UpdatedAt", &S::UpdatedAt},
        Field{"MessageCount", &S::MessageCount},
        Field{"EventCount", &S::EventCount},
        Field{"ContentHash", &S::ContentHash},
        Field{"Metadata", &S::Metadata},
    };
  }
};

template <>
struct ExportFields<schema::Message> {
  static constexpr auto fields() {
    using M = schema::Message;
    return std::tuple{
        Field{"ID", &M::ID},
        Field{"SessionID", &M::SessionID},
        Field{"Seq", &M::Seq},
        Field{"Role", &M::Role},
        Field{"Text", &M::Text},
        Field{"CreatedAt", &M::CreatedAt},
        Field{"Metadata", &M::Metadata},
    };
  }
};

template <>
struct ExportFields<schema::Event> {
  static constexpr auto fields() {
    using E = schema::Event;
    return std::tuple{
        Field{"ID", &E::ID},
        Field{"SessionID", &E::SessionID},
        Field{"MessageID", &E::MessageID},
        Field{"Type", &E::Type},
        Field{"Command", &E::Command},
        Field{"FilePath", &E::FilePath},
        Field{"Text", &E::Text},
        Field{"Risk", &E::Risk},
        Field{"At", &E::At},
        Field{"Metadata", &E::Metadata},
    };
  }
};

template <>
struct ExportFields<schema::Chunk> {
  static constexpr auto fields() {
    using C = schema::Chunk;
    return std::tuple{
        Field{"ID", &C::ID},
        Field{"SessionID", &C::SessionID},
        Field{"Type", &C::Type},
        Field{"Text", &C::Text},
        Field{"MsgStart", &C::MsgStart},
        Field{"MsgEnd", &C::MsgEnd},
        Field{"Symbols", &C::Symbols},
        Field{"FilePaths", &C::FilePaths},
        Field{"Commands", &C::Commands},
        Field{"Metadata", &C::Metadata},
    };
  }
};

template <>
struct ExportFields<schema::Artifact> {
  static constexpr auto fields() {
    using A = schema::Artifact;
    return std::tuple{
        Field{"ID", &A::ID},
        Field{"SessionID", &A::SessionID},
        Field{"ContentHash", &A::ContentHash},
        Field{"LocalPath", &A::LocalPath},
        Field{"RemoteKey", &A::RemoteKey},
        Field{"LocalOnly", &A::LocalOnly},
        Field{"Bytes", &A::Bytes},
        Field{"Codec", &A::Codec},
        Field{"CreatedAt", &A::CreatedAt},
        Field{"Metadata", &A::Metadata},
    };
  }
};

template <>
struct ExportFields<schema::TextSpan> {
  static constexpr auto fields() {
    using T = schema::TextSpan;
    return std::tuple{Field{"Start", &T::Start}, Field{"End", &T::End}};
  }
};

template <>
struct ExportFields<sqlite::RedactionReview> {
  static constexpr auto fields() {
    using R = sqlite::RedactionReview;
    return std::tuple{
        Field{"ID", &R::ID},
        Field{"SessionID", &R::SessionID},
        Field{"SessionTitle", &R::SessionTitle},
        Field{"SourceType", &R::SourceType},
        Field{"ChunkID", &R::ChunkID},
        Field{"RuleID", &R::RuleID},
        Field{"Severity", &R::Severity},
        Field{"Span", &R::Span},
        Field{"Status", &R::Status},
        Field{"CreatedAt", &R::CreatedAt},
        Field{"Metadata", &R::Metadata},
    };
  }
};

template <>
struct ExportFields<sqlite::SyncQueueEntry> {
  static constexpr auto fields() {
    using Q = sqlite::SyncQueueEntry;
    return std::tuple{
        Field{"ID", &Q::ID},
        Field{"Watermark", &Q::Watermark},
        Field{"Status", &Q::Status},
        Field{"RedactionGate", &Q::RedactionGate},
        Field{"SessionCount", &Q::SessionCount},
        Field{"ChunkCount", &Q::ChunkCount},
        Field{"FindingCount", &Q::FindingCount},
        Field{"CreatedAt", &Q::CreatedAt},
        Field{"Metadata", &Q::Metadata},
    };
  }
};

template <typename T>
concept ExportRecord = requires { ExportFields<T>::fields(); };

template <typename T>
void EncodeExport(json::Writer& w, const T& v) {
  if constexpr (ExportRecord<T>) {
    static constexpr auto fields = ExportFields<T>::fields();
    w.BeginObject();
    std::apply(
        [&](const auto&... f) { ((w.Key(f.key), EncodeExport(w, v.*(f.member))), ...); },
        fields);
    w.EndObject();
  } else {
    // Texts, numbers, flags, times, text lists and text maps: every member
    // is written, and an empty list or map as [] or {}.
    json::EncodeValue(w, v);
  }
}

// Created 0600 when missing; an existing file is truncated and keeps its
// mode.
base::Result<base::UniqueFd> OpenForWrite(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           base::kPrivateFileMode));
  if (!fd.valid()) {
    return base::Fail(base::Wrapf(base::ErrnoError("open", path, errno), "open {}", path));
  }
  return fd;
}

base::Error WriteError(const base::Error& cause, const std::string& path) {
  return base::Wrapf(cause, "write {}", path);
}

// Records are encoded one at a time into a buffer that is written out
// whenever it grows past this size, so no file is assembled whole.
constexpr size_t kFlushBytes = 1 << 20;

template <typename T>
base::Status writeJSONL(const std::string& path, const std::vector<T>& records) {
  base::UniqueFd fd = TRY(OpenForWrite(path));  // closed on every way out
  std::string buf;
  for (const T& record : records) {
    const size_t start = buf.size();
    json::Writer w(buf);
    EncodeExport(w, record);
    if (auto st = w.Finish(); !st) {
      // What was encoded before the failing record still reaches the file.
      buf.resize(start);
      if (auto flushed = base::WriteAll(fd.get(), buf, path); !flushed) {
        return base::Fail(WriteError(flushed.error(), path));
      }
      return base::Fail(WriteError(st.error(), path));
    }
    buf.push_back('\n');
    if (buf.size() >= kFlushBytes) {
      if (auto st = base::WriteAll(fd.get(), buf, path); !st) {
        return base::Fail(WriteError(st.error(), path));
      }
      buf.clear();
    }
  }
  if (auto st = base::WriteAll(fd.get(), buf, path); !st) {
    return base::Fail(WriteError(st.error(), path));
  }
  return base::Ok();
}

}  // namespace

base::Status writeJSONLBundle(const std::string& dir, const ExportData& data) {
  namespace fp = base::filepath;
  TRY(writeJSONL(fp::Join(dir, "sessions.jsonl"), data.Sessions));
  TRY(writeJSONL(fp::Join(dir, "messages.jsonl"), data.Messages));
  TRY(writeJSONL(fp::Join(dir, "events.jsonl"), data.Events));
  TRY(writeJSONL(fp::Join(dir, "chunks.jsonl"), data.Chunks));
  TRY(writeJSONL(fp::Join(dir, "artifacts.jsonl"), data.Artifacts));
  TRY(writeJSONL(fp::Join(dir, "redaction_findings.jsonl"), data.RedactionFindings));
  TRY(writeJSONL(fp::Join(dir, "sync_queue.jsonl"), data.SyncQueueEntries));
  return base::Ok();
}

base::Status writeJSON(const std::string& path, const Manifest& manifest) {
  base::UniqueFd fd = TRY(OpenForWrite(path));
  auto text = json::Marshal(manifest, json::WriteOptions{.indent = true, .trailing_newline = true});
  if (!text) return base::Fail(WriteError(text.error(), path));
  if (auto st = base::WriteAll(fd.get(), *text, path); !st) {
    return base::Fail(WriteError(st.error(), path));
  }
  return base::Ok();
}

}  // namespace strovia::exporter
