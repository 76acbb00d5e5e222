/*
 * Checks how the sources file is loaded, validated, edited and saved. The three loads differ in
 * strictness: the plain one checks entries and roots, the one for capture checks entries but lets
 * missing roots and repeats through, and the one for editing checks nothing beyond the JSON. Edits
 * work on the configuration in memory and reach the disk through a save, which validates first and
 * then replaces the file. Tests that need a savable entry without a real root mark it disabled,
 * because roots are examined for enabled entries only.
 */
#include "core/capture/sources_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/capture/capture_testing.h"

namespace strovia::capture {
namespace {

using ::testing::ElementsAre;
using testing::MapEnv;
using testing::ScopedEnv;
using testing::TempDir;

// Turns a failed read into text in angle brackets, so that a comparison with the expected content
// fails and shows the reason.
std::string readBack(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

// Reports a failed load without ending the caller and then hands back an empty configuration, so
// callers check the entry count before they index. With edit set, validation is skipped.
LocalSourcesConfig mustLoad(const std::string& path, bool edit = false) {
  LoadedSourcesFile got = edit ? LoadLocalSourcesFileForEdit(path) : LoadLocalSourcesFile(path);
  EXPECT_TRUE(got.Found);
  EXPECT_TRUE(got.Config.has_value()) << got.Config.error().message();
  return got.Config.value_or(LocalSourcesConfig{});
}

TEST(LoadLocalSourcesFile, MissingEmptyAndMalformed) {
  TempDir dir;
  // The parent directory is missing too, which counts as a missing file in the same way: not
  // found, no error and an empty list.
  LoadedSourcesFile missing = LoadLocalSourcesFile(dir.Path("none/sources.json"));
  EXPECT_FALSE(missing.Found);
  ASSERT_TRUE(missing.Config.has_value());
  EXPECT_TRUE(missing.Config->Sources.empty());

  struct Case {
    const char* content;
    const char* error_prefix;
  };
  // The first four rows fail while the JSON is parsed, the last one in validation. Its root "/" is
  // a fine directory, so the type alone is at fault.
  const Case cases[] = {
      {"", "parse sources config: unexpected end of JSON input"},
      {"[]", "parse sources config: "},
      {"{\"sources\": {}}", "parse sources config: "},
      {"{\"sources\": [{\"enabled\": \"yes\"}]}", "parse sources config: "},
      {"{\"sources\": [{\"source_type\": \"nope\", \"root_path\": \"/\"}]}",
       "sources config source 0: unknown source type \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = dir.Write("sources.json", c.content);
    LoadedSourcesFile got = LoadLocalSourcesFile(path);
    // Found is set as soon as the bytes are read, so a broken file can be told from a missing one
    // even though neither yields entries.
    EXPECT_TRUE(got.Found);
    ASSERT_FALSE(got.Config.has_value());
    EXPECT_THAT(got.Config.error().message(), ::testing::StartsWith(c.error_prefix));
  }
  // Editing opens a file that no longer validates.
  std::string path = dir.Write(
      "sources.json", "{\"sources\": [{\"source_type\": \"nope\", \"root_path\": \"/\"}]}");
  EXPECT_EQ(mustLoad(path, true).Sources.size(), 1u);

  // With mode 0 on the directory, looking up the file fails with a permission error and not with
  // "no such file", so the load must report it instead of treating the file as missing. The mode
  // is put back before the checks, since an assertion may leave the test early.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0), 0);
  LoadedSourcesFile unreadable = LoadLocalSourcesFile(path);
  ::chmod(dir.path().c_str(), 0700);
  // Root bypasses the permission bits and reads the file regardless, so nothing can be expected of
  // it here.
  if (::geteuid() != 0) {
    EXPECT_FALSE(unreadable.Found);
    ASSERT_FALSE(unreadable.Config.has_value());
    EXPECT_THAT(unreadable.Config.error().message(),
                ::testing::StartsWith("read sources config: "));
  }
}

TEST(LoadLocalSourcesFile, LenientReadingAndRoundTrip) {
  TempDir dir;
  dir.Mkdir("codex");
  // Member names match in a different case, an unknown member is ignored, and the disabled pi
  // entry may name a root that does not exist.
  const std::string text =
      "{\"SOURCES\": [{\"Source_Type\": \" Codex \", \"root_path\": \"" + dir.Path("codex") +
      "\", \"unknown\": 1},"
      " {\"source_type\": \"pi\", \"root_path\": \"/no/such\", \"enabled\": false,"
      " \"display_name\": \"Pi <main>\", \"machine_id\": \"m1\"},"
      " {\"source_type\": \"hermes\", \"root_path\": \"" +
      dir.Path("codex/../codex2") + "\", \"enabled\": null}]}";
  std::string path = dir.Write("sources.json", text);
  // The third entry is enabled (null) and its root is missing.
  LoadedSourcesFile strict = LoadLocalSourcesFile(path);
  ASSERT_FALSE(strict.Config.has_value());
  // The index counts from 0, so the third entry is source 2. The message shows the cleaned root,
  // codex2, although the file spells it codex/../codex2.
  EXPECT_EQ(strict.Config.error().message(),
            "sources config source 2 root_path " + dir.Path("codex2") + ": stat " +
                dir.Path("codex2") + ": no such file or directory");

  dir.Mkdir("codex2");
  LocalSourcesConfig config = mustLoad(path);
  ASSERT_EQ(config.Sources.size(), 3u);
  // Loading keeps the type as written; it is trimmed and lower-cased where it is parsed, so saving
  // does not rewrite the user's spelling.
  EXPECT_EQ(config.Sources[0].SourceType, " Codex ");
  EXPECT_FALSE(config.Sources[0].Enabled.has_value());
  EXPECT_TRUE(config.Sources[0].EnabledValue());
  EXPECT_FALSE(config.Sources[1].EnabledValue());
  EXPECT_FALSE(config.Sources[2].Enabled.has_value());

  // 0640 differs from the 0600 given to a new file, so the mode check at the end shows that the
  // save carried over the old permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(SaveLocalSourcesFile(path, config).has_value());
  EXPECT_EQ(readBack(path),
            "{\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"source_type\": \" Codex \",\n"
            "      \"root_path\": \"" +
                dir.Path("codex") +
                "\",\n"
                "      \"enabled\": null\n"
                "    },\n"
                "    {\n"
                "      \"source_type\": \"pi\",\n"
                "      \"root_path\": \"/no/such\",\n"
                "      \"enabled\": false,\n"
                "      \"display_name\": \"Pi \\u003cmain\\u003e\",\n"
                "      \"machine_id\": \"m1\"\n"
                "    },\n"
                "    {\n"
                "      \"source_type\": \"hermes\",\n"
                "      \"root_path\": \"" +
                dir.Path("codex/../codex2") +
                "\",\n"
                "      \"enabled\": null\n"
                "    }\n"
                "  ]\n"
                "}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
}

TEST(SaveLocalSourcesFile, AFailedWriteLeavesThePreviousFileWhole) {
  TempDir dir;
  const std::string path = dir.Path("data/sources.json");
  LocalSourcesConfig config;
  // Disabled, so its missing root passes validation; otherwise the save would stop there and never
  // reach the write under test.
  config.Set("pi", "/no/such", "", "", false);
  ASSERT_TRUE(SaveLocalSourcesFile(path, config).has_value());
  const std::string before = readBack(path);

  config.Set("codex", "/also/not/there", "", "", false);
  base::Status st;
  {
    // Confined to this block so that the limit is gone before the file is read back and the
    // directory listed.
    base::testing::NoFileGrowth full;  // the disk fills up mid-write
    st = SaveLocalSourcesFile(path, config);
  }
  ASSERT_FALSE(st.has_value());
  // The path in the message goes on after "sources.json." because the write that fails is the one
  // to the temporary sibling.
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("write sources config: write " + path + "."));
  EXPECT_EQ(readBack(path), before);
  EXPECT_TRUE(LoadLocalSourcesFile(path).Config.has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("data")))
    names.push_back(e.path().filename());
  // The temporary sibling has to be cleaned up after the failure, not just left unrenamed.
  EXPECT_THAT(names, ::testing::ElementsAre("sources.json"));
}

TEST(Validate, FirstProblemByIndex) {
  TempDir dir;
  const std::string d = dir.Mkdir("d");
  const std::string f = dir.Write("f.db");
  // Stat follows links, so a link to a directory is accepted as a root. The fifo made next is
  // neither a directory nor a regular file, which is what the last kind check needs.
  const std::string link = dir.Symlink(d, "link");
  ::mkfifo(dir.Path("fifo").c_str(), 0600);
  ScopedEnv home("HOME", dir.path());
  struct Case {
    const char* name;
    std::vector<LocalSource> sources;
    std::string error;  // empty: valid
  };
  // The flag is left unset by default, which means enabled, so a row has its root examined unless
  // it passes false.
  auto src = [](std::string type, std::string root, std::optional<bool> enabled = std::nullopt) {
    return LocalSource{std::move(type), std::move(root), enabled, "", "", ""};
  };
  // Identity ignores the enabled flag, so two disabled entries still clash. The duplicate message
  // gives the parsed type but the root as written: "PI" and "~/d" produce "duplicates pi ~/d".
  // "import" is a known source type that no agent reads, hence its separate message.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"lenient type", {src(" Codex ", d)}, ""},
      {"unknown type",
       {src("codex", d), src("nope", d)},
       "sources config source 1: unknown source type \"nope\""},
      {"import",
       {src(" Import", d)},
       "sources config source 0 unsupported source type \" Import\""},
      {"blank root", {src("pi", "  ")}, "sources config source 0 root_path is required"},
      {"duplicate by separator",
       {src("pi", d), src("pi", d + "/")},
       "sources config source 1 duplicates pi " + d + "/"},
      {"duplicate by tilde, disabled",
       {src("PI", d, false), src("pi", "~/d", false)},
       "sources config source 1 duplicates pi ~/d"},
      {"duplicate by doubled separator",
       {src("pi", d), src("pi", "/" + d)},
       "sources config source 1 duplicates pi /" + d},
      {"same root, other types", {src("pi", d), src("codex", d)}, ""},
      {"disabled missing root", {src("pi", dir.Path("missing"), false)}, ""},
      {"missing root",
       {src("pi", "~/missing")},
       "sources config source 0 root_path " + dir.Path("missing") + ": stat " +
           dir.Path("missing") + ": no such file or directory"},
      {"codex file root",
       {src("codex", f)},
       "sources config source 0 root_path " + f + " is not a directory"},
      {"hermes file root", {src("hermes", f)}, ""},
      {"hermes directory root", {src("hermes", d)}, ""},
      {"t3 fifo root",
       {src("t3_code", dir.Path("fifo"))},
       "sources config source 0 root_path " + dir.Path("fifo") + " is not a regular file"},
      {"link to directory", {src("claude_code", link)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSourcesConfig config{c.sources, true};
    base::Status st = config.Validate();
    base::Status entries = config.ValidateEntries();
    // The check of the entries is the looser one, so whatever passes the full validation must pass
    // it too.
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(entries.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // Capture passes over a root's problem, which says the same of the
    // entry alone, and reads a root named twice once (SourceConfigs).
    const std::string prefix = "sources config source 0 root_path /";
    if (c.error.starts_with(prefix)) {
      EXPECT_TRUE(entries.has_value());
      base::Status root = SourceRootProblem(c.sources[0]);
      ASSERT_FALSE(root.has_value());
      // SourceRootProblem gives the same text without the entry's index, so putting the prefix
      // back must rebuild the full message exactly.
      EXPECT_EQ("sources config source 0 " + root.error().message(), c.error);
    } else if (c.error.find(" duplicates ") != std::string::npos) {
      EXPECT_TRUE(entries.has_value()) << entries.error().message();
    } else {
      // What remains is an unknown type, an unsupported type or a blank root; both validations
      // refuse these with the same words.
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().message(), c.error);
    }
  }
}

// A file that names one root under several spellings is refused by the
// loads that edit or show it, and captured from once.
TEST(LoadLocalSourcesFileForCapture, ARootNamedTwiceIsReadOnce) {
  TempDir dir;
  const std::string root = dir.Mkdir("codex");
  const std::string other = dir.Mkdir("pi");
  // Entries 0, 2 and 3 are one source: a trailing slash, a doubled leading slash and "Codex" all
  // reduce to the same key. The doubled braces are fmt's escape for single ones.
  const std::string path = dir.Write(
      "sources.json", fmt::format(R"({{"sources":[{{"source_type":"codex","root_path":"{}"}},)"
                                  R"({{"source_type":"pi","root_path":"{}"}},)"
                                  R"({{"source_type":"codex","root_path":"{}/"}},)"
                                  R"({{"source_type":"Codex","root_path":"/{}"}}]}})",
                                  root, other, root, root));
  LoadedSourcesFile strict = LoadLocalSourcesFile(path);
  ASSERT_FALSE(strict.Config.has_value());
  // Validation stops at the first repeat, so entry 2 is named and entry 3 is never reached.
  EXPECT_EQ(strict.Config.error().message(),
            "sources config source 2 duplicates codex " + root + "/");

  LoadedSourcesFile loaded = LoadLocalSourcesFileForCapture(path);
  EXPECT_TRUE(loaded.Found);
  ASSERT_TRUE(loaded.Config.has_value()) << loaded.Config.error().message();
  auto configs = loaded.Config->SourceConfigs();
  ASSERT_TRUE(configs.has_value()) << configs.error().message();
  // The first spelling of the root is the one kept, and the pi entry holds its place between the
  // repeats.
  EXPECT_THAT(*configs, ElementsAre(SourceConfig{"codex", root, "", "", ""},
                                    SourceConfig{"pi", other, "", "", ""}));
}

TEST(SourceRootProblem, ARootThatCannotBeReadIsOneValidationLetsThrough) {
  if (::geteuid() == 0) GTEST_SKIP() << "every directory is readable to root";
  TempDir dir;
  const std::string locked = dir.Mkdir("locked");
  // Stat needs search permission on the parent directory only, so validation passes, while opening
  // the directory itself for reading fails. The mode is restored before the assertions, which may
  // return early.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const LocalSource source{"codex", locked, std::nullopt, "", "", ""};
  LocalSourcesConfig config{{source}, true};
  EXPECT_TRUE(config.Validate().has_value());
  base::Status problem = SourceRootProblem(source);
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(problem.has_value());
  EXPECT_EQ(problem.error().message(),
            "root_path " + locked + ": open " + locked + ": permission denied");
}

TEST(SourceConfigs, EnabledEntriesInFileOrder) {
  ScopedEnv home("HOME", "/home/u");
  // The type is parsed, the name trimmed and the tilde expanded, but " acct " keeps its blanks and
  // "/a/./b" its dot, since cleaning serves the identity key and not the stored root. The fourth
  // entry has the third one's key and is dropped along with its name.
  LocalSourcesConfig config{{
                                {" Pi ", "~/pi", std::nullopt, "  Main  ", " acct ", "m1"},
                                {"codex", "/c", false, "", "", ""},
                                {"codex", "/a/./b", true, "", "", ""},
                                {"codex", "/a/b/", true, "dup", "", ""},
                            },
                            true};
  auto got = config.SourceConfigs();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(SourceConfig{"pi", "/home/u/pi", "Main", " acct ", "m1"},
                                SourceConfig{"codex", "/a/./b", "", "", ""}));

  // The flag is unset, so the entry is enabled and its type gets parsed; a disabled one would be
  // skipped before that. The message carries no index, because the conversion does not go through
  // validation.
  config.Sources.push_back({"nope", "/x", std::nullopt, "", "", ""});
  auto bad = config.SourceConfigs();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown source type \"nope\"");
}

TEST(SetNamed, ReplacesSameIdentityInPlace) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path());
  LocalSourcesConfig config;
  config.SetNamed("codex", "~/a", " Work ", " hint ", " m ", true);
  config.Set("pi", "/p/", "", "", false);
  // Added directly, since it shares its root with the first entry but has a type that cannot be
  // parsed and so has no key. It must survive the edits below untouched.
  config.Sources.push_back({"bogus", dir.Path("a"), std::nullopt, "", "", ""});
  ASSERT_EQ(config.Sources.size(), 3u);
  EXPECT_EQ(config.Sources[0], (LocalSource{"codex", dir.Path("a"), true, "Work", "hint", "m"}));
  EXPECT_EQ(config.Sources[1], (LocalSource{"pi", "/p", false, "", "", ""}));

  // Spelled differently, same identity: replaced in place, display name kept,
  // hint and machine id replaced even when blank; an unreadable type never matches.
  config.SetNamed("codex", dir.Path("x/../a/"), "", "", "", false);
  ASSERT_EQ(config.Sources.size(), 3u);
  // The blank display name keeps "Work", whereas the hint, the machine id and the flag are
  // overwritten with what the call gave.
  EXPECT_EQ(config.Sources[0], (LocalSource{"codex", dir.Path("a"), false, "Work", "", ""}));
  config.SetNamed("codex", "~/a", "Renamed", "", "", true);
  EXPECT_EQ(config.Sources[0].DisplayName, "Renamed");
  // Same root but another type is another identity, so this is appended at index 3, behind the
  // bogus entry.
  config.SetNamed("cline", "~/a", "", "", "", true);
  EXPECT_EQ(config.Sources.size(), 4u);
  EXPECT_EQ(config.Sources[3].SourceType, "cline");
}

TEST(Remove, DropsEveryEntryOfTheIdentity) {
  TempDir dir;
  const std::string path = dir.Path("data/sources.json");
  LocalSourcesConfig config;
  ASSERT_TRUE(SaveLocalSourcesFile(path, config).has_value());
  // The list never held an entry and was never edited, so it is written as null; compare the [] at
  // the end of the test.
  EXPECT_EQ(readBack(path), "{\n  \"sources\": null\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Assigned directly, without validation, because a save would refuse the two pi entries as
  // duplicates.
  config.Sources = {{"Pi", dir.path(), false, "", "", ""},
                    {"codex", dir.path(), false, "", "", ""},
                    {"pi", dir.path() + "/", false, "", "", ""}};
  // No match gives false and leaves the entries alone.
  EXPECT_FALSE(config.Remove("pi", "/elsewhere"));
  EXPECT_EQ(config.Sources.size(), 3u);
  // "/." cleans away, so both pi entries go, whatever their case or trailing slash; codex on the
  // same root stays.
  EXPECT_TRUE(config.Remove("pi", dir.path() + "/."));
  ASSERT_EQ(config.Sources.size(), 1u);
  EXPECT_TRUE(config.Remove("codex", dir.path()));
  ASSERT_TRUE(SaveLocalSourcesFile(path, config).has_value());
  // Remove marked the list as existing, so once emptied it is written as an empty array and not as
  // null.
  EXPECT_EQ(readBack(path), "{\n  \"sources\": []\n}\n");
}

TEST(SaveLocalSourcesFile, InvalidEntriesWriteNothing) {
  TempDir dir;
  const std::string path = dir.Path("data/sources.json");
  LocalSourcesConfig config{{{"import", dir.path(), std::nullopt, "", "", ""}}, true};
  base::Status st = SaveLocalSourcesFile(path, config);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sources config source 0 unsupported source type \"import\"");
  // Validation comes before the directory is created, so a refused save leaves no trace. If the
  // existence check itself fails, value_or(true) makes the test fail too.
  EXPECT_FALSE(base::Exists(dir.Path("data")).value_or(true));

  dir.Write("blocker", "");
  // The empty configuration passes validation, so the save gets as far as creating its directory,
  // where a regular file is in the way.
  st = SaveLocalSourcesFile(dir.Path("blocker/sources.json"), LocalSourcesConfig{});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("create sources config dir: "));
}

TEST(DefaultLocalSources, EnabledEntriesOfTheDefaults) {
  TempDir home;
  auto env = MapEnv({});
  std::vector<LocalSource> got = DefaultLocalSources(home.path(), env);
  std::vector<SourceConfig> defaults = DefaultSourceConfigs(home.path(), env);
  // Fatal on purpose: the loop indexes both lists by the same i.
  ASSERT_EQ(got.size(), defaults.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The flag is an explicit true and not unset. "local" fits every entry because the empty home
    // has no profiles and no development database.
    EXPECT_EQ(got[i], (LocalSource{defaults[i].SourceType, defaults[i].Root, true, "", "local",
                                   "machine_unconfigured"}));
  }
}

}  // namespace
}  // namespace strovia::capture
