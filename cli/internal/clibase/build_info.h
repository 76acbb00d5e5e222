// What the command layer fixes for the whole process: the build values and
// the version line, the source words that `import --source` accepts, the
// running executable's path, and the text patterns shared by the daemon and
// service commands. All values are
// immutable and safe to read from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace strovia::clibase {

inline constexpr std::string_view kVersion = "0.1.0-beta.35";
// The commit the executable was built from (abbreviated), read from the tree
// when it was built; "" when it was built outside a git work tree.
std::string_view buildCommit();

// "strovia <version> (<commit>)", or "strovia <version>" when the trimmed
// commit is blank.
std::string versionLine();
std::string formatVersionLine(std::string_view version, std::string_view commit);

// Source word -> the text naming its default location, one per agent of the
// registry. Only the keys are consulted; the archive's "import" source type
// is not one of them.
const std::map<std::string, std::string, std::less<>>& sourceWords();
bool isSourceWord(std::string_view word);

// The running executable's path (absolute), or "strovia" when unknown.
std::string defaultServiceBinary();

// Compiled once, on first use.
// A whole line "pid = <digits>" in launchd's print output; captures the digits.
const RE2& launchdPIDPattern();
// A whole line "last exit code = <number>"; captures the (maybe negative) number.
const RE2& launchdExitCodePattern();
// "strovia@" + a digit + at most 80 of [0-9A-Za-z.+_-]: an acceptable release tag.
const RE2& releaseTagPattern();
// An optional minus and one to six digits: an acceptable exit-code tag.
const RE2& exitCodeTagPattern();

}  // namespace strovia::clibase
