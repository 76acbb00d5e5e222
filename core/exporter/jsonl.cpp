// The "jsonl" format: one file per record kind, one compact JSON object and a
// line feed per record, every member present with the record's field name as
// its key, in the order of the record's table (fields.h). The shared JSON
// declarations of the schema write empty maps and lists as null; this format
// writes {} and [], so it walks the tables itself and leaves their options
// aside.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/exporter/fields.h"
#include "core/exporter/internal.h"

namespace strovia::exporter {

namespace {

template <typename T>
concept ExportRecord = requires {
  ExportFields<T>::fields();
};

template <typename T>
void EncodeExport(json::Writer& w, const T& v) {
  if constexpr (ExportRecord<T>) {
    static constexpr auto fields = ExportFields<T>::fields();
    w.BeginObject();
    std::apply([&](const auto&... f) { ((w.Key(f.key), EncodeExport(w, v.*(f.member))), ...); },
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
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode));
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
