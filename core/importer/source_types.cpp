// Source-type options, parser versions and the file-kind tests that choose a
// route, read from the agent registry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/importer/internal.h"
#include "core/parsers/agentmemory/agentmemory.h"
#include "core/parsers/parser.h"

namespace strovia::importer {
namespace internal {
namespace {

constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// The agent of the lowest-ranked rule that the record matches, if any.
const agents::Agent* AgentOfRecord(json::Value record) { return agents::OfRecord(record); }

// Ends a read at the first record some agent's rules recognise.
const base::Error kRecognised = base::NewSentinel("record recognised");

// The agent of the first record that some agent's rules recognise, read no
// further than that record: every file a parse takes is asked, and an
// agent's own files say so in their first lines.
const agents::Agent* AgentOfRecords(std::string_view path) {
  const agents::Agent* found = nullptr;
  auto read = parsers::ForEachJSONLRecord(path, "auto", 0,
                                          [&](json::Value record, int64_t) -> base::Status {
                                            found = AgentOfRecord(record);
                                            if (found != nullptr) return base::Fail(kRecognised);
                                            return base::Ok();
                                          });
  if (!read && !base::Is(read.error(), kRecognised)) return nullptr;
  return found;
}

// The agent that `sources detect` names for one transcript file, read by the
// same rules: its name, else a ".json" file's document or a ".jsonl" file's
// records. Null when no agent's rules recognise it.
const agents::Agent* DetectedAgent(std::string_view path) {
  const std::string name = base::ToLower(base::filepath::Base(path));
  for (const agents::Agent& a : agents::All()) {
    if (a.Detection.ByName != nullptr && a.Detection.ByName(name)) return &a;
  }
  if (HasExtFold(path, ".json")) {
    auto data = base::ReadFile(path);
    if (!data) return nullptr;
    auto doc = json::Parse(*data);
    if (!doc) return nullptr;
    for (const agents::Agent& a : agents::All()) {
      if (a.Detection.ByDocument != nullptr && a.Detection.ByDocument(doc->root())) return &a;
    }
    return nullptr;
  }
  if (!HasExtFold(path, ".jsonl")) return nullptr;
  return AgentOfRecords(path);
}

}  // namespace

base::Status CheckRecognised(const agents::Agent& agent, std::string_view path,
                             const ImportPlan& plan) {
  // Asked whatever the parse found: a parser may read sessions out of
  // another agent's file (the Codex reader takes plain message records),
  // and stored under the wrong agent they would double the right import's.
  // A resumed parse reads only what was appended to a file already taken
  // as the agent's; memory files are placed by their path.
  if (plan.ResumeOffset > 0 || HasExtFold(path, ".md")) return base::Ok();
  const agents::Agent* detected = DetectedAgent(path);
  if (detected == nullptr || detected == &agent) return base::Ok();
  return base::Fail(
      parsers::MalformedErrorf("parse {} {}: holds no {} session; sources detect gives "
                               "source_type={}",
                               agent.Word, path, agent.Word, detected->Word));
}

base::Result<const agents::Agent*> AgentFromOption(std::string_view option) {
  const agents::Agent* agent = agents::FromOption(option);
  if (agent == nullptr)
    return base::Fail(base::Errorf("unsupported source {}", base::Quote(option)));
  return agent;
}

base::Result<std::string> SourceTypeFromOption(std::string_view option) {
  return std::string(TRY(AgentFromOption(option))->Word);
}

std::string PathExt(std::string_view path) { return base::filepath::Ext(path); }

bool HasExtFold(std::string_view path, std::string_view ext) {
  return base::EqualFold(PathExt(path), ext);
}

base::Result<bool> HasSQLiteHeader(std::string_view path) {
  const std::string p(path);
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(base::Wrap(base::ErrnoError("open", p, errno), "open source file"));
  }
  char buf[sizeof kSQLiteHeader];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::ErrnoError("read", p, errno), "read source header"));
    }
    if (n == 0) return false;  // shorter than a header: not a database
    got += static_cast<size_t>(n);
  }
  return std::memcmp(buf, kSQLiteHeader, sizeof buf) == 0;
}

}  // namespace internal

std::string ParserVersionForPath(std::string_view source_type, std::string_view path) {
  const agents::Agent* agent = agents::Find(source_type);
  if (agent == nullptr) return "";
  if (agent->Memory != nullptr && internal::HasExtFold(path, ".md")) {
    return std::string(parsers::agentmemory::kParserVersion);
  }
  // Session files kept apart from the database, unless the file at that
  // path turns out to be a database after all.
  if (agent->SessionFiles != nullptr && agent->SessionFiles->IsSessionFile(path)) {
    auto header = internal::HasSQLiteHeader(path);
    if (!header || !*header) return std::string(agent->SessionFiles->ParserVersion);
  }
  return std::string(agent->ParserVersion);
}

}  // namespace strovia::importer
