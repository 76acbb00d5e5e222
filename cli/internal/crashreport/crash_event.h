// An event of the error-reporting service, in its JSON layout (the members
// that this program sends or that a scrubber must remove), and the scrubber
// that every event passes before it leaves the machine: only fixed texts,
// two allow-listed tags and frames without paths or source remain, so no
// message, path, secret or user detail of the daemon's failure is sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json/node.h"
#include "core/base/json/record.h"

namespace strovia::crashreport {

inline constexpr std::string_view kDaemonFailedMessage = "strovia.daemon.failed";
inline constexpr std::string_view kDaemonErrorMessage = "strovia.daemon.error";

struct daemonEventFrame {
  std::string Function;
  std::string Module;
  std::string Filename;
  std::string AbsPath;
  int64_t Lineno = 0;
  int64_t Colno = 0;
  std::string ContextLine;
  std::vector<std::string> PreContext;
  std::vector<std::string> PostContext;
  json::Node Vars;
  std::optional<bool> InApp;
};

constexpr auto JsonFields(const daemonEventFrame*) {
  return std::tuple{
      json::Field{"function", &daemonEventFrame::Function, json::kOmitEmpty},
      json::Field{"module", &daemonEventFrame::Module, json::kOmitEmpty},
      json::Field{"filename", &daemonEventFrame::Filename, json::kOmitEmpty},
      json::Field{"abs_path", &daemonEventFrame::AbsPath, json::kOmitEmpty},
      json::Field{"lineno", &daemonEventFrame::Lineno, json::kOmitEmpty},
      json::Field{"colno", &daemonEventFrame::Colno, json::kOmitEmpty},
      json::Field{"context_line", &daemonEventFrame::ContextLine, json::kOmitEmpty},
      json::Field{"pre_context", &daemonEventFrame::PreContext, json::kOmitEmpty},
      json::Field{"post_context", &daemonEventFrame::PostContext, json::kOmitEmpty},
      json::Field{"vars", &daemonEventFrame::Vars, json::kOmitEmpty},
      json::Field{"in_app", &daemonEventFrame::InApp, json::kOmitEmpty},
  };
}

struct daemonEventStacktrace {
  std::vector<daemonEventFrame> Frames;
};

constexpr auto JsonFields(const daemonEventStacktrace*) {
  return std::tuple{json::Field{"frames", &daemonEventStacktrace::Frames}};
}

struct daemonEventException {
  std::string Type;
  std::string Value;
  std::string Module;
  std::optional<daemonEventStacktrace> Stacktrace;
  json::Node Mechanism;  // how it was caught: {"type": ..., "handled": ...}
};

constexpr auto JsonFields(const daemonEventException*) {
  return std::tuple{
      json::Field{"type", &daemonEventException::Type},
      json::Field{"value", &daemonEventException::Value},
      json::Field{"module", &daemonEventException::Module, json::kOmitEmpty},
      json::Field{"stacktrace", &daemonEventException::Stacktrace, json::kOmitEmpty},
      json::Field{"mechanism", &daemonEventException::Mechanism, json::kOmitEmpty},
  };
}

struct daemonEventExceptions {
  std::vector<daemonEventException> Values;
};

constexpr auto JsonFields(const daemonEventExceptions*) {
  return std::tuple{json::Field{"values", &daemonEventExceptions::Values}};
}

struct daemonEvent {
  std::string EventID;    // 32 lower-case hexadecimal digits
  std::string Timestamp;  // RFC 3339
  std::string Level;      // "error", "fatal"
  std::string Platform;   // "native"
  std::string Logger;
  std::string Release;
  std::string Environment;
  std::string ServerName;
  std::string Message;
  std::string Transaction;
  std::map<std::string, std::string> Tags;
  std::vector<std::string> Fingerprint;
  std::optional<daemonEventExceptions> Exception;
  // What a reporting client may attach about the machine, the user and the
  // run; the scrubber removes all of it.
  json::Node Request;
  json::Node User;
  json::Node Contexts;
  json::Node Breadcrumbs;
  json::Node Threads;
  json::Node DebugMeta;
  json::Node Modules;
  json::Node Attachments;
  json::Node Sdk;  // the client's name and version
};

constexpr auto JsonFields(const daemonEvent*) {
  return std::tuple{
      json::Field{"event_id", &daemonEvent::EventID},
      json::Field{"timestamp", &daemonEvent::Timestamp, json::kOmitEmpty},
      json::Field{"level", &daemonEvent::Level, json::kOmitEmpty},
      json::Field{"platform", &daemonEvent::Platform, json::kOmitEmpty},
      json::Field{"logger", &daemonEvent::Logger, json::kOmitEmpty},
      json::Field{"release", &daemonEvent::Release, json::kOmitEmpty},
      json::Field{"environment", &daemonEvent::Environment, json::kOmitEmpty},
      json::Field{"server_name", &daemonEvent::ServerName, json::kOmitEmpty},
      json::Field{"message", &daemonEvent::Message, json::kOmitEmpty},
      json::Field{"transaction", &daemonEvent::Transaction, json::kOmitEmpty},
      json::Field{"tags", &daemonEvent::Tags, json::kOmitEmpty},
      json::Field{"fingerprint", &daemonEvent::Fingerprint, json::kOmitEmpty},
      json::Field{"exception", &daemonEvent::Exception, json::kOmitEmpty},
      json::Field{"request", &daemonEvent::Request, json::kOmitEmpty},
      json::Field{"user", &daemonEvent::User, json::kOmitEmpty},
      json::Field{"contexts", &daemonEvent::Contexts, json::kOmitEmpty},
      json::Field{"breadcrumbs", &daemonEvent::Breadcrumbs, json::kOmitEmpty},
      json::Field{"threads", &daemonEvent::Threads, json::kOmitEmpty},
      json::Field{"debug_meta", &daemonEvent::DebugMeta, json::kOmitEmpty},
      json::Field{"modules", &daemonEvent::Modules, json::kOmitEmpty},
      json::Field{"attachments", &daemonEvent::Attachments, json::kOmitEmpty},
      json::Field{"sdk", &daemonEvent::Sdk, json::kOmitEmpty},
  };
}

// The tags that may leave: `channel` when, trimmed, it is "beta" or
// "stable"; `exit_code` when, trimmed, it is an optional minus and one to
// six digits. Every other tag is dropped.
std::map<std::string, std::string> allowlistedDaemonTags(
    const std::map<std::string, std::string>& tags);

// Removes the request, user, server name, breadcrumbs, contexts, transaction,
// attachments, threads, debug metadata and modules; keeps only the
// allow-listed tags; keeps the message only when it is exactly
// "strovia.daemon.failed", else "strovia.daemon.error"; makes every exception
// "strovia.daemon.error" / "redacted" in module "strovia", and every frame
// of its stack module "strovia", file "<app>", without absolute path, source
// lines or variables. Everything else (id, level, time, platform, release,
// environment, fingerprint, function names, line numbers) stays. Never
// drops an event.
daemonEvent scrubDaemonEvent(daemonEvent event);

}  // namespace strovia::crashreport
