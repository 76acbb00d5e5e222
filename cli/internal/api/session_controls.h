// Resume controls of a session: a shell command that reopens the session in
// the agent that recorded it, or the one sentence that says why none can work
// on this machine now. Only Claude Code, Codex, Hermes, OpenCode and Pi
// sessions have controls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/json/record.h"
#include "core/schema/schema.h"

namespace strovia::api {

struct Server;

// Every key is left out when empty.
struct sessionControlsDTO {
  std::string resumeCommand;
  std::string shell;  // "sh / zsh / bash" when set
  std::string codexThreadId;
  std::string unavailableReason;
};
constexpr auto JsonFields(const sessionControlsDTO*) {
  return std::tuple{
      json::Field{"resumeCommand", &sessionControlsDTO::resumeCommand, json::kOmitEmpty},
      json::Field{"shell", &sessionControlsDTO::shell, json::kOmitEmpty},
      json::Field{"codexThreadId", &sessionControlsDTO::codexThreadId, json::kOmitEmpty},
      json::Field{"unavailableReason", &sessionControlsDTO::unavailableReason, json::kOmitEmpty},
  };
}

inline constexpr std::string_view kResumeShell = "sh / zsh / bash";
inline constexpr std::string_view kReasonOtherMachine =
    "Resume this session on the machine where it was captured.";
inline constexpr std::string_view kReasonSourceGone =
    "The original session is no longer available locally. You can still read its Strovia archive.";
inline constexpr std::string_view kReasonNoIdentifier =
    "The original session identifier is unavailable.";
inline constexpr std::string_view kReasonNotInDatabase =
    "The original session could not be found in the local provider database.";
inline constexpr std::string_view kReasonProjectGone =
    "The original project folder is unavailable on this machine.";

// The controls of one stored session, or nullopt for a source type without a
// resume command. Never fails: every problem becomes the reason text. Reads
// machine.json of the server's data directory (never creating it), the
// session's source file (at most 1 MiB of a Codex rollout) and, for Hermes
// and OpenCode, the agent's database read-only within 1 s.
std::optional<sessionControlsDTO> sessionControls(const base::Context& ctx, const Server& s,
                                                  const schema::Session& session);

// The text as one argument of a POSIX shell ('...' with each ' written as
// '"'"'), or on "windows" single-quoted with each ' doubled.
std::string quoteResumeArgument(std::string_view text, std::string_view os);

// The Codex thread id: the payload id of a leading "session_meta" record of
// the rollout file, else the source session id when it is a UUID, else the
// UUID that ends a "rollout-..." source session id, else "".
std::string codexResumeID(const std::string& path, std::string_view source_session_id);

// Whether the table ("sessions" or "session": never outside input) of the
// agent's database at path has a row with that id. The database is opened
// read-only and never created; anything that fails, or takes longer than 1 s,
// counts as false.
bool nativeSessionExists(const base::Context& ctx, std::string path, std::string_view table,
                         std::string_view id);

// Whether the text matches ^[a-zA-Z0-9][a-zA-Z0-9_-]*$.
bool isResumeID(std::string_view id);
// Whether the text is a UUID of hexadecimal digits of either case.
bool isThreadID(std::string_view id);

}  // namespace strovia::api
