#include "core/capture/detect.h"

#include <algorithm>
#include <vector>

#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"
#include "core/capture/walk.h"
#include "core/parsers/parser.h"
#include "core/schema/schema.h"

namespace strovia::capture {

namespace fp = base::filepath;

namespace {

std::string lowerName(std::string_view path) { return base::ToLower(fp::Base(path)); }

bool isClineName(const std::string& name) {
  return name.ends_with(".messages.json") || name == "api_conversation_history.json" ||
         name == "claude_messages.json" || name == "ui_messages.json" || name == "taskhistory.json";
}

bool isOpenCodeDatabaseName(const std::string& name) {
  return name.starts_with("opencode") && name.ends_with(".db");
}

// A member's text, trimmed; blank for anything that is not a text.
std::string_view textMember(const json::Value& record, std::string_view key) {
  json::Value v = record.Find(key);
  if (!v.IsString()) return {};
  return base::TrimSpace(v.String());
}

}  // namespace

namespace internal {

bool isDetectableSourceFile(std::string_view path) {
  const std::string name = lowerName(path);
  const std::string ext = base::ToLower(fp::Ext(path));
  return ext == ".jsonl" || ext == ".json" || ext == ".md" || ext == ".db" || name == "state.sqlite" ||
         name == "state.db";
}

int sourceDetectionPriority(std::string_view path) {
  const std::string name = lowerName(path);
  if (isClineName(name)) return 100;
  if (name == "state.sqlite" || name == "state.db" || name == "conductor.db" || isOpenCodeDatabaseName(name)) {
    return 90;
  }
  if (name.ends_with(".jsonl")) return 50;
  if (name.ends_with(".json")) return 40;
  return 10;
}

std::optional<std::string> detectSourceFile(std::string_view path) {
  const std::string name = lowerName(path);
  if (isClineName(name)) return std::string(schema::kSourceCline);
  if (name == "state.sqlite") return std::string(schema::kSourceT3Code);
  if (name == "state.db") return std::string(schema::kSourceHermes);
  if (name == "conductor.db") return std::string(schema::kSourceConductor);
  if (isOpenCodeDatabaseName(name)) return std::string(schema::kSourceOpenCode);
  const std::string ext = base::ToLower(fp::Ext(path));
  if (ext == ".json") return detectJSONSource(path);
  if (ext == ".jsonl") return detectJSONLSource(path);
  if (ext == ".md") {
    const std::string clean = fp::Clean(path);
    if (clean.find("/.codex/memories/") != std::string::npos) return std::string(schema::kSourceCodex);
    if (clean.find("/.claude/projects/") != std::string::npos && clean.find("/memory/") != std::string::npos) {
      return std::string(schema::kSourceClaudeCode);
    }
  }
  return std::nullopt;
}

std::optional<std::string> detectJSONSource(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto doc = json::Parse(*data);
  if (!doc || !doc->root().IsObject() || !doc->root().Find("messages").present()) return std::nullopt;
  return std::string(schema::kSourceCursor);
}

std::optional<std::string> detectJSONLSource(std::string_view path) {
  auto records = parsers::ReadJSONLRecords(path, "auto", 0);
  if (!records) return std::nullopt;
  for (const json::Document& doc : records->Records) {
    json::Value r = doc.root();
    const std::string type = base::ToLower(textMember(r, "type"));
    if (type == "session" && !textMember(r, "id").empty()) return std::string(schema::kSourcePi);
    if (!textMember(r, "sessionId").empty()) return std::string(schema::kSourceClaudeCode);
    if (type == "session_meta" || type == "response_item" || type == "event_msg") {
      return std::string(schema::kSourceCodex);
    }
    if (!textMember(r, "created_at").empty()) return std::string(schema::kSourceCursor);
    if (!textMember(r, "session_id").empty() && !textMember(r, "timestamp").empty()) {
      return std::string(schema::kSourceCodex);
    }
  }
  return std::nullopt;
}

}  // namespace internal

base::Result<std::string> DetectSourceType(const base::Context& ctx, std::string_view path) {
  const std::string root = internal::normalizePath(ExpandHome(path));
  if (root.empty()) return base::Fail(base::NewError("source path is required"));
  auto info = base::Stat(root);
  if (!info) return base::Fail(base::Wrapf(info.error(), "stat source root {}", root));
  if (!info->IsDir()) {
    if (auto type = internal::detectSourceFile(root)) return *type;
    return base::Fail(base::Errorf("could not auto-detect a supported transcript format at {}", root));
  }

  std::vector<std::string> candidates;
  base::Status walked = internal::WalkTree(root, [&](const internal::WalkEntry& e) -> base::Result<internal::WalkAction> {
    TRY(ctx.Err());
    if (e.kind == internal::EntryKind::kDirectory) {
      if (e.path != root && (e.name == ".git" || e.name == "node_modules")) return internal::WalkAction::kSkipDir;
      return internal::WalkAction::kContinue;
    }
    // Only regular files: reading a pipe or a device named like a transcript
    // would block or never end.
    if (e.kind == internal::EntryKind::kRegular && candidates.size() < internal::kMaxDetectionCandidates &&
        internal::isDetectableSourceFile(e.path)) {
      candidates.push_back(e.path);
    }
    return internal::WalkAction::kContinue;
  });
  if (!walked) return base::Fail(base::Wrapf(walked.error(), "scan source root {}", root));

  std::stable_sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
    return internal::sourceDetectionPriority(a) > internal::sourceDetectionPriority(b);
  });
  for (const std::string& c : candidates) {
    if (auto type = internal::detectSourceFile(c)) return *type;
  }
  return base::Fail(base::Errorf("could not auto-detect a supported transcript format under {}", root));
}

}  // namespace strovia::capture
