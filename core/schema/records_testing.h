// For tests: small archive records with plain defaults, so that a test spells
// out only what it is about.
//
//   MakeSession("s1")                                  codex, "title s1", active
//   MakeSession("s1", {.ProjectPath = "/repo"})        the same, in a project
//   MakeMessage("s1", 2, "hi")                         "s1:m2", user (even seq)
//   MakeChunk("s1", "s1:c0", "text", 0, 1, "error")    an error chunk over messages 0-1
//   MakeEvent("s1", "e1", {.Risk = "high"})            a shell command "ls -la"
//   MakeFinding("s1", "f1", {.Span = {0, 20}})         an aws_access_key finding
//
// The times are fixed: sessions start at kT0 (2026-01-02T10:00:00Z), message
// `seq` is written kT0 + seq seconds. Header-only; needs only the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "core/schema/schema.h"

namespace strovia::schema::testing {

inline constexpr int64_t kT0 = 1767348000;  // 2026-01-02T10:00:00Z

// What may differ between sessions; every other field is fixed by the id.
struct SessionFields {
  std::string SourceType = "codex";
  // Unset: "title <id>".
  std::optional<std::string> Title = std::nullopt;
  std::string MachineID = "";
  std::string ProjectPath = "";
  std::string RepoRemote = "";
  base::Time StartedAt = base::Time::Unix(kT0);
  base::Time UpdatedAt = base::Time::Unix(kT0 + 1000);
};

// An active session from source session "src-<id>".
inline Session MakeSession(const std::string& id, const SessionFields& f = {}) {
  Session s;
  s.ID = id;
  s.SourceType = f.SourceType;
  s.SourceSessionID = "src-" + id;
  s.Status = "active";
  s.Title = f.Title ? *f.Title : "title " + id;
  s.MachineID = f.MachineID;
  s.ProjectPath = f.ProjectPath;
  s.RepoRemote = f.RepoRemote;
  s.StartedAt = f.StartedAt;
  s.UpdatedAt = f.UpdatedAt;
  return s;
}

struct MessageFields {
  // "" alternates by sequence number: user on even, assistant on odd.
  std::string Role = "";
  // Unset: kT0 + seq seconds.
  std::optional<base::Time> CreatedAt = std::nullopt;
};

// Message `seq` of `session`, with the id "<session>:m<seq>".
inline Message MakeMessage(const std::string& session, int64_t seq, const std::string& text,
                           const MessageFields& f = {}) {
  Message m;
  m.ID = session + ":m" + std::to_string(seq);
  m.SessionID = session;
  m.Seq = seq;
  m.Role = !f.Role.empty() ? f.Role : seq % 2 == 0 ? "user" : "assistant";
  m.Text = text;
  m.CreatedAt = f.CreatedAt ? *f.CreatedAt : base::Time::Unix(kT0 + seq);
  return m;
}

// A chunk over messages [start, end] of `session`.
inline Chunk MakeChunk(const std::string& session, const std::string& id, const std::string& text,
                       int64_t start = 0, int64_t end = 0,
                       const std::string& type = "conversation") {
  Chunk c;
  c.ID = id;
  c.SessionID = session;
  c.Type = type;
  c.Text = text;
  c.MsgStart = start;
  c.MsgEnd = end;
  return c;
}

struct EventFields {
  std::string Type = "shell_command";
  std::string Command = "ls -la";
  std::string FilePath = "";
  std::string Risk = "low";
  base::Time At = base::Time::Unix(kT0 + 100);
};

inline Event MakeEvent(const std::string& session, const std::string& id,
                       const EventFields& f = {}) {
  Event e;
  e.ID = id;
  e.SessionID = session;
  e.Type = f.Type;
  e.Command = f.Command;
  e.FilePath = f.FilePath;
  e.Risk = f.Risk;
  e.At = f.At;
  return e;
}

// A finding as the scanner reports it before any review: no status and no
// time unless given.
struct FindingFields {
  std::string RuleID = "aws_access_key";
  std::string Severity = "high";
  TextSpan Span = {2, 10};
  std::string Status = "";
  base::Time CreatedAt = {};
  StringMap Metadata = {};
};

inline RedactionFinding MakeFinding(const std::string& session, const std::string& id,
                                    const FindingFields& f = {}) {
  RedactionFinding r;
  r.ID = id;
  r.SessionID = session;
  r.RuleID = f.RuleID;
  r.Severity = f.Severity;
  r.Span = f.Span;
  r.Status = f.Status;
  r.CreatedAt = f.CreatedAt;
  r.Metadata = f.Metadata;
  return r;
}

}  // namespace strovia::schema::testing
