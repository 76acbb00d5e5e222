// A session restored from the backup of a transcript comes back as the
// transcript is now: generations joined by the bytes they cover, each
// version once, whatever restores came before, and a local file of the
// session adds to it only what it holds beyond.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/restore/grouping.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"
#include "core/store/tables/import_state.h"

namespace strovia::restore {
namespace {

using testing::FakeDownloader;
using testing::ManifestOf;
using testing::SourceEntry;

// A Codex transcript of one message per text, user and assistant in turn.
std::string CopyTranscript(const std::vector<std::string>& texts) {
  std::string t = importer::testing::CodexMeta("0194a1b2-0000-7000-8000-00000000c0de");
  for (size_t i = 0; i < texts.size(); ++i) {
    t += importer::testing::CodexMessage(static_cast<int>(i) + 1, i % 2 ? "assistant" : "user",
                                         texts[i]);
  }
  return t;
}

std::vector<std::string> Numbered(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("{} {}", prefix, i));
  return out;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The segment of `file` over [start, end), as the uploader checkpoints it.
Entry CoverageSegment(std::string id, uint64_t generation, const std::string& file, size_t start,
                      size_t end, std::string source_id = "src-1") {
  const std::string bytes = file.substr(start, end - start);
  Entry e = SourceEntry(std::move(id), bytes, generation);
  Artifact& a = *e.Artifact;
  a.ArtifactKind = "growing_log_segment";
  a.Coverage.Mode = "segment";
  a.Coverage.Checkpoint =
      fmt::format("bytes:{}:{}:prefix:{}:tail:{}", start, end,
                  testing::Sha256Hex(file.substr(0, end)), testing::Sha256Hex(bytes));
  a.SourceFormat = "growing_log_segment";
  a.SourceID = std::move(source_id);
  a.ParentGeneration = generation > 0 ? generation - 1 : 0;
  return e;
}

// Where `file` ends its n-th line.
size_t AfterLine(const std::string& file, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = file.find('\n', at) + 1;
  return at;
}

class RestoreCopiesTest : public testing::RunnerFixture {
 protected:
  // The session's message texts in order, checked against its counts.
  std::vector<std::string> Texts(const std::string& id) {
    std::vector<std::string> out;
    auto session = store_->GetSession(id);
    EXPECT_TRUE(session) << session.error().message();
    auto messages = store_->ListMessages(id);
    EXPECT_TRUE(messages);
    if (!session || !messages) return out;
    EXPECT_EQ(session->MessageCount, static_cast<int64_t>(messages->size()))
        << "the count follows the rows";
    for (const schema::Message& m : *messages) out.push_back(m.Text);
    return out;
  }
  // Each message row as "<id> <seq> <text>", and the session's counts.
  std::vector<std::string> Rows(const std::string& id) {
    std::vector<std::string> out;
    auto session = store_->GetSession(id);
    if (!session) return out;
    out.push_back(fmt::format("messages={} events={}", session->MessageCount, session->EventCount));
    for (const schema::Message& m :
         store_->ListMessages(id).value_or(std::vector<schema::Message>{}))
      out.push_back(fmt::format("{} {} {}", m.ID, m.Seq, m.Text));
    return out;
  }
  // A runner that brings the generations a selection continues from what
  // the cloud holds (served_).
  void ResetBringingEarlierGenerations() {
    Reset([this](Options& o) {
      o.EarlierGenerations = [this](const base::Context&,
                                    const Artifact& newest) -> base::Result<std::vector<Entry>> {
        std::vector<Entry> out;
        for (const auto& [id, e] : served_) {
          if (groupKey(*e.Artifact) != groupKey(newest) ||
              e.Artifact->Generation >= newest.Generation)
            continue;
          down_.Put(e, objects_.at(e.Artifact->ArtifactID));
          out.push_back(e);
        }
        return out;
      };
    });
  }
  // A restore of the whole backup, or (`selected`) of the entries' artifacts
  // as `--artifact` chooses them.
  ApplyOutcome Restore(const std::vector<Entry>& entries, std::string manifest_id,
                       bool selected = false) {
    Manifest manifest = ManifestOf(entries, std::move(manifest_id));
    for (const Entry& e : entries) {
      const Artifact& a = *e.Artifact;
      // Each version's bytes, as the cloud serves them.
      down_.Put(e, objects_.at(a.ArtifactID));
      if (selected) manifest.Scope.ArtifactIDs.push_back(a.ArtifactID);
    }
    if (selected) manifest.Scope.Mode = "selective";
    return runner().Apply(ctx_, &down_, manifest);
  }
  Entry Served(Entry e, std::string bytes) {
    objects_[e.Artifact->ArtifactID] = std::move(bytes);
    served_[e.Artifact->ArtifactID] = e;
    return e;
  }

  FakeDownloader down_;
  std::map<std::string, std::string> objects_;
  // Every version the cloud holds, by artifact id: what a selection brings.
  std::map<std::string, Entry> served_;
};

TEST(CoverageChain, GenerationsJoinOnlyWhereTheyContinue) {
  const std::string file = "0123456789abcdefghij";
  // The same file cut after byte 7 and written anew past byte 10.
  const std::string rewritten = "0123456XYZABCDEFGHIJ";
  auto seg = [&](std::string id, uint64_t g, size_t from, size_t to) {
    return CoverageSegment(std::move(id), g, file, from, to);
  };
  auto ids = [](const CoverageChain& c) {
    std::vector<std::string> out;
    for (const Entry& e : c.Entries) out.push_back(e.Artifact->ArtifactID);
    return out;
  };
  Entry complete = SourceEntry("whole", file, 3);
  Entry unreadable = seg("odd", 4, 10, 20);
  unreadable.Artifact->Coverage.Checkpoint = "source:abc";
  // Generation 3 goes on from a generation 2 the manifest lacks, which cut
  // the file back to 10 bytes and wrote it anew: it ends where generation
  // 1 does, but its prefix hash is that of the rewritten bytes.
  Entry after_rewrite = CoverageSegment("r3", 3, rewritten, 10, 20);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool selected;
    std::vector<std::string> want;
    int64_t from;
    uint64_t missing;
  } cases[] = {
      {"grown", {seg("g1", 1, 0, 10), seg("g2", 2, 10, 20)}, false, {"g1", "g2"}, 0, 0},
      {"cut and written on", {seg("g1", 1, 0, 10), seg("g2", 2, 0, 6)}, false, {"g2"}, 0, 0},
      {"cut, then grown",
       {seg("g1", 1, 0, 10), seg("g2", 2, 0, 6), seg("g3", 3, 6, 12)},
       false,
       {"g2", "g3"},
       0,
       0},
      {"a gap", {seg("g1", 1, 0, 10), seg("g3", 3, 12, 20)}, false, {"g1"}, 0, 2},
      {"a gap, then a whole history",
       {seg("g1", 1, 0, 10), seg("g3", 3, 12, 20), seg("g4", 4, 0, 8)},
       false,
       {"g4"},
       0,
       0},
      {"the first generation missing", {seg("g2", 2, 10, 20)}, false, {}, 0, 1},
      {"the newest segment alone, selected", {seg("g3", 3, 12, 20)}, true, {"g3"}, 12, 0},
      {"an older generation ending where a newer one starts",
       {seg("g1", 1, 0, 10), after_rewrite},
       false,
       {"g1"},
       0,
       2},
      {"a complete generation", {seg("g1", 1, 0, 10), complete}, false, {"whole"}, 0, 0},
      {"a checkpoint that does not read",
       {seg("g1", 1, 0, 10), unreadable},
       false,
       {"g1", "odd"},
       0,
       0},
  };
  // Each entry's staged bytes: those its coverage names.
  const ChainOptions fed{
      .GenerationsSelected = false, .Feed = [&](const Entry& e, base::Sha256Hasher& h) {
        const ByteCoverage c = byteCoverage(*e.Artifact);
        const std::string& of = e.Artifact->ArtifactID == "r3" ? rewritten : file;
        if (!c.Known) return false;
        h.Write(of.substr(c.Start, c.End - c.Start));
        return true;
      }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainOptions options = fed;
    options.GenerationsSelected = c.selected;
    CoverageChain chain = coverageChain(c.entries, options);
    EXPECT_EQ(ids(chain), c.want);
    EXPECT_EQ(chain.From, c.from);
    EXPECT_EQ(chain.Missing, c.missing);
  }
}

// Every case ends equal to what A holds, with counts equal to rows.
TEST_F(RestoreCopiesTest, EachRestoreEndsAsTheBackupsNewestCoverageHolds) {
  const std::vector<std::string> first = Numbered("line", 1, 4);
  const std::string grown = CopyTranscript(Numbered("line", 1, 7));
  const std::string before_cut = CopyTranscript(first);
  // Cut back to its first two messages, then written on.
  const std::string after_cut =
      CopyTranscript(Joined(Numbered("line", 1, 2), {"again 3", "again 4"}));
  const size_t grown_at = before_cut.size();
  const size_t cut_at = AfterLine(after_cut, 3);

  auto g1 = [&] { return Served(CoverageSegment("g1", 1, grown, 0, grown_at), before_cut); };
  auto g2 = [&] {
    return Served(CoverageSegment("g2", 2, grown, grown_at, grown.size()), grown.substr(grown_at));
  };
  auto cut1 = [&] {
    return Served(CoverageSegment("c2", 2, after_cut, 0, cut_at), after_cut.substr(0, cut_at));
  };
  auto cut2 = [&] {
    return Served(CoverageSegment("c3", 3, after_cut, cut_at, after_cut.size()),
                  after_cut.substr(cut_at));
  };
  // The same transcript backed up by a second machine of the account.
  auto other = [&] {
    return Served(CoverageSegment("m1", 1, grown, 0, grown.size(), "src-2"), grown);
  };
  // The second machine's copy went on differently after the fourth message:
  // each backup holds messages the other does not.
  const std::string elsewhere =
      CopyTranscript(Joined(Numbered("line", 1, 4), {"elsewhere 5", "elsewhere 6"}));
  auto differing = [&] {
    return Served(CoverageSegment("m2", 1, elsewhere, 0, elsewhere.size(), "src-2"), elsewhere);
  };
  const std::vector<std::string> both =
      Joined(Numbered("line", 1, 7), {"elsewhere 5", "elsewhere 6"});

  struct Case {
    const char* name;
    std::vector<std::function<std::vector<Entry>()>> restores;  // one manifest each
    std::vector<std::string> want;
    // Copies of two sources are united in an order of their own: only what
    // the session holds is compared.
    bool union_of_sources = false;
    bool last_repeats = false;  // the last restore must leave every row as it was
    // Which restores select their artifacts (`--artifact`); none when empty.
    std::vector<bool> selects{};
  };
  const Case cases[] = {
      {"a grown backup",
       {[&] {
         return std::vector{g1(), g2()};
       }},
       Numbered("line", 1, 7)},
      {"a rewritten backup",
       {[&] {
         return std::vector{g1(), cut1(), cut2()};
       }},
       Joined(Numbered("line", 1, 2), {"again 3", "again 4"})},
      {"the newest segment, then the whole",
       {[&] {
          (void)g1();  // held by the cloud, not selected
          return std::vector{g2()};
        },
        [&] {
          return std::vector{g1(), g2()};
        }},
       Numbered("line", 1, 7),
       false,
       false,
       {true, false}},
      {"the whole, then the newest segment",
       {[&] {
          return std::vector{g1(), g2()};
        },
        [&] { return std::vector{g2()}; }},
       Numbered("line", 1, 7),
       false,
       true,
       {false, true}},
      {"the older segment, then the newest one",
       {[&] { return std::vector{g1()}; }, [&] { return std::vector{g2()}; }},
       Numbered("line", 1, 7),
       false,
       false,
       {false, true}},
      {"a second restore after A grew",
       {[&] { return std::vector{g1()}; },
        [&] {
          return std::vector{g1(), g2()};
        }},
       Numbered("line", 1, 7)},
      {"a second restore after A rewrote",
       {[&] { return std::vector{g1()}; },
        [&] {
          return std::vector{g1(), cut1(), cut2()};
        }},
       Joined(Numbered("line", 1, 2), {"again 3", "again 4"})},
      {"an entry listed twice",
       {[&] {
         return std::vector{g1(), g1(), g2()};
       }},
       Numbered("line", 1, 7)},
      {"two machines",
       {[&] {
         return std::vector{g1(), g2(), other()};
       }},
       Numbered("line", 1, 7)},
      {"two machines whose backups differ",
       {[&] {
         return std::vector{g1(), g2(), differing()};
       }},
       both,
       true},
      {"two differing machines, restored again",
       {[&] {
          return std::vector{g1(), g2(), differing()};
        },
        [&] {
          return std::vector{g1(), g2(), differing()};
        }},
       both,
       true,
       true},
      {"one machine, then both",
       {[&] { return std::vector{differing()}; },
        [&] {
          return std::vector{g1(), g2(), differing()};
        }},
       both,
       true},
      {"the same restore again",
       {[&] {
          return std::vector{g1(), g2()};
        },
        [&] {
          return std::vector{g1(), g2()};
        }},
       Numbered("line", 1, 7),
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    objects_.clear();
    served_.clear();
    ResetBringingEarlierGenerations();
    int n = 0;
    std::vector<std::string> rows_before_last;
    for (const auto& entries : c.restores) {
      if (n + 1 == static_cast<int>(c.restores.size())) rows_before_last = Rows("sess-1");
      const bool selected = static_cast<size_t>(n) < c.selects.size() && c.selects[n];
      ApplyOutcome out = Restore(entries(), fmt::format("rm_{}", ++n), selected);
      EXPECT_TRUE(out.Err) << "restore " << n << ": " << out.Err.error().message();
      EXPECT_EQ(out.Result.Conflicts, 0) << "restore " << n;
      EXPECT_TRUE(out.Result.Items.empty()) << "restore " << n;
      if (!out.Err) break;  // the other cases still run
    }
    if (c.union_of_sources) {
      EXPECT_THAT(Texts("sess-1"), ::testing::UnorderedElementsAreArray(c.want));
    } else {
      EXPECT_EQ(Texts("sess-1"), c.want);
    }
    if (c.last_repeats) {
      EXPECT_EQ(Rows("sess-1"), rows_before_last) << "a repeated restore changes nothing";
    }
    auto chunks = sqlite::ListChunks(*store_, "sess-1", 1000);
    EXPECT_TRUE(chunks && !chunks->empty());
  }
}

// A selection of a later segment whose earlier generations cannot be
// brought is never the session by itself: the run names the generation it
// continues, and fails unless partial restore is allowed.
TEST_F(RestoreCopiesTest, ALaterSegmentAloneIsNeverTheSession) {
  const std::string file = CopyTranscript(Numbered("line", 1, 4));
  const size_t at = AfterLine(file, 3);
  const Entry later = CoverageSegment("g2", 2, file, at, file.size());
  objects_["g2"] = file.substr(at);
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    Reset([&](Options& o) { o.AllowPartial = partial; });
    ApplyOutcome out = Restore({later}, partial ? "rm_p" : "rm_s", /*selected=*/true);
    EXPECT_EQ(static_cast<bool>(out.Err), partial);
    EXPECT_EQ(out.Result.Partial, partial);
    ASSERT_FALSE(out.Result.Items.empty());
    EXPECT_EQ(out.Result.Items.back(), (ItemError{.ArtifactID = "g2",
                                                  .SessionID = later.Artifact->SessionID,
                                                  .Code = kCodeGenerationMissing,
                                                  .Generation = 1}));
    EXPECT_EQ(out.Result.Sessions, 0);
    EXPECT_FALSE(store_->GetSession(later.Artifact->SessionID).has_value());
  }
}

// After `restore --conflict replace` the session holds the backup; the next
// capture pass over this machine's own shorter file adds only what that
// file holds beyond it, in its place in the session's time.
TEST_F(RestoreCopiesTest, AReplacingRestoreSurvivesTheNextCapturePass) {
  const std::string local_path = base::filepath::Join(tmp_.path(), "rollout-local.jsonl");
  const std::vector<std::string> local_texts = Joined(Numbered("line", 1, 2), {"only here"});
  ASSERT_TRUE(base::WriteFile(local_path, CopyTranscript({"line 1", "line 2"})));
  auto capture = [&]() -> base::Result<importer::ImportResult> {
    importer::ImportOptions options;
    options.SourceType = "codex";
    options.Path = local_path;
    options.ImportState =
        TRY(sqlite::IfFound(sqlite::GetImportState(*store_, "codex", local_path)));
    return importer::ImportFile(ctx_, store_.get(), std::move(options));
  };
  auto captured = capture();
  ASSERT_TRUE(captured) << captured.error().message();
  const std::string id = captured->SessionID;
  const schema::Session local = *store_->GetSession(id);

  const std::string backup = CopyTranscript(Numbered("line", 1, 6));
  Entry e = SourceEntry("art-1", backup, 1, id);
  e.Artifact->SourceSessionID = local.SourceSessionID;
  objects_["art-1"] = backup;
  Reset([](Options& o) { o.ConflictPolicy = "replace"; });
  ApplyOutcome out = Restore({e}, "rm_1");
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(Texts(id), Numbered("line", 1, 6));

  // A pass over the unchanged file, then over the file grown by a message
  // of its own.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) {
      ASSERT_TRUE(base::WriteFile(local_path, CopyTranscript(local_texts)));
    }
    auto again = capture();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->SessionID, id);
    // Written third, after "line 2", at the time of "line 3", which the
    // session held first.
    EXPECT_EQ(Texts(id), pass == 0 ? Numbered("line", 1, 6)
                                   : Joined(Joined(Numbered("line", 1, 3), {"only here"}),
                                            Numbered("line", 4, 6)));
  }
}

// Which file a path names: device and inode.
std::pair<dev_t, ino_t> FileID(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// A session's restored copy shares the bytes of the verified artifact it is
// made of, and each later restore replaces a name without writing through
// it: no file's bytes change under another name.
TEST_F(RestoreCopiesTest, ARestoredCopySharesItsArtifactsBytesAndNeverChangesThem) {
  const std::string before = CopyTranscript(Numbered("line", 1, 4));
  const std::string grown = CopyTranscript(Numbered("line", 1, 7));
  const std::string rewritten = CopyTranscript(Numbered("again", 1, 3));
  const size_t at = before.size();
  Entry g1 = Served(CoverageSegment("g1", 1, grown, 0, at), before);
  Entry g2 = Served(CoverageSegment("g2", 2, grown, at, grown.size()), grown.substr(at));
  Entry whole = Served(SourceEntry("w3", rewritten, 3), rewritten);
  const std::string copy = Data("restored-source-artifacts/session-" +
                                safeID(groupEntries({g1}).front().key) + ".jsonl");
  auto read = [](const std::string& path) { return base::ReadFile(path).value_or("(unreadable)"); };

  // One artifact: the copy is its verified file.
  ApplyOutcome out = Restore({g1}, "rm_1");
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(read(copy), before);
  EXPECT_EQ(FileID(copy), FileID(DurablePath(g1)));

  // A name a killed run of the next restore left where that restore joins
  // the segments, linked to the first artifact's file: the join is a new
  // file, and the first artifact keeps its bytes.
  const std::string left = Data("restore-staging/" + safeID("rm_2") + "/assembled-" +
                                safeID(groupEntries({g1}).front().key) + ".jsonl");
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(left)));
  ASSERT_EQ(::link(DurablePath(g1).c_str(), left.c_str()), 0) << left;
  out = Restore({g1, g2}, "rm_2");
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(Texts("sess-1"), Numbered("line", 1, 7));
  EXPECT_EQ(read(copy), grown);
  EXPECT_EQ(read(DurablePath(g1)), before);
  EXPECT_NE(FileID(copy), FileID(DurablePath(g1)));

  // A complete generation replaces the join: the copy is its file now, and
  // neither segment changed.
  out = Restore({whole}, "rm_3");
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(Texts("sess-1"), Numbered("again", 1, 3));
  EXPECT_EQ(FileID(copy), FileID(DurablePath(whole)));
  EXPECT_EQ(read(DurablePath(g1)), before);
  EXPECT_EQ(read(DurablePath(g2)), grown.substr(at));
  EXPECT_TRUE(verifyFile(DurablePath(whole), whole.Artifact->ByteLength, whole.Artifact->Checksum));
}

}  // namespace
}  // namespace strovia::restore
