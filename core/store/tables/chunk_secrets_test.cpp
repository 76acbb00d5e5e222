// A chunk is a cut from its messages: what it may show is decided on the
// whole messages, recorded when it is written, and the records follow every
// change of the rows they were made from.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/redact/redact.h"
#include "core/redact/table_text.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/internal.h"
#include "core/store/tables/redaction_review.h"
#include "tests/support/secret_samples.h"

namespace strovia::sqlite {
namespace {

using testing::MakeChunk;
using testing::MakeEvent;
using testing::MakeMessage;
using testing::MakeSession;

const std::string kCutToken = "ghp_R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g";
const std::string kCutKey = "AKIAQX7T3MZP5LW2RB4K";
const std::string kSendGrid =
    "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";
const std::string kSendGridSymbol = "SG.Ab3dE5fG7hJ9kL1mN3pQ5r.St7uV9wX1y";

// Message 0 is minified JSON with a key and a token, cut inside the token
// into two chunks that overlap; message 1 mails with a SendGrid key, whose
// symbol the chunker would take; message 2 is plain.
std::string LongMessage() {
  return "{\"note\":\"deploy nearcut keyed " + kCutKey + "\",\"auth\":\"" + kCutToken +
         "\",\"after\":\"farafter words\"}";
}

class ChunkSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
  }

  void Import(const std::string& message0, bool replace = false) {
    SessionImport in;
    in.Session = MakeSession("s1");
    in.Replace = replace;
    const std::string message1 = "mail with " + kSendGrid + " via os.path.join";
    in.Messages = {MakeMessage("s1", 0, message0), MakeMessage("s1", 1, message1),
                   MakeMessage("s1", 2, "plain closing words")};
    const size_t cut = message0.find("mX9v");
    const size_t overlap = cut - 8;
    in.Chunks = {MakeChunk("s1", "s1:p0", message0.substr(0, cut), 0, 0),
                 MakeChunk("s1", "s1:p1", message0.substr(overlap), 0, 0),
                 MakeChunk("s1", "s1:g",
                           "[message 1 role=assistant]\n" + message1 +
                               "\n\n[message 2 role=user]\nplain closing words",
                           1, 2)};
    in.Chunks[2].Symbols = {kSendGridSymbol, "os.path.join"};
    in.Chunks[2].Commands = {"mail with " + kSendGrid};
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Every text of the session's chunks as they leave the archive, joined.
  std::string ShownChunks() {
    auto chunks = sqlite::ListChunks(*store_, "s1", 100);
    EXPECT_TRUE(chunks) << chunks.error().message();
    if (!chunks) return "";
    auto st = store_->RedactChunks(*chunks);
    EXPECT_TRUE(st) << st.error().message();
    std::string out;
    for (const schema::Chunk& c : *chunks) {
      out += c.Text + "\n";
      for (const auto* list : {&c.Symbols, &c.FilePaths, &c.Commands}) {
        for (const std::string& s : *list) out += s + "\n";
      }
    }
    return out;
  }

  static void ExpectHidden(const std::string& shown, const std::string& secret) {
    EXPECT_EQ(testsupport::LeakedSecretPart(shown, secret), "") << shown;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(ChunkSecretsTest, ACutSecretIsRedactedInEveryChunkThatHoldsAPart) {
  Import(LongMessage());
  // Scanned alone, the head of the token is no secret.
  const std::string head =
      testing::QueryText(*store_, "SELECT text FROM chunks WHERE id = 's1:p0'");
  ASSERT_TRUE(redact::StandardScanner().Scan(head.substr(head.find("ghp_"))).empty());

  const std::string shown = ShownChunks();
  ExpectHidden(shown, kCutToken.substr(4));
  ExpectHidden(shown, kCutKey);
  ExpectHidden(shown, kSendGrid.substr(3));
  EXPECT_NE(shown.find("\"auth\":\"[REDACTED:github_token]\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("os.path.join"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mail with [REDACTED:sendgrid_key]\n"), std::string::npos) << shown;

  for (const std::string query : {"nearcut", "keyed", "farafter", "mail"}) {
    SCOPED_TRACE(query);
    auto hits = sqlite::SearchChunks(*store_, query, 10);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_FALSE(hits->empty());
    for (const SearchResult& r : *hits) {
      const std::string out = r.Text + "\n" + r.Snippet;
      ExpectHidden(out, kCutToken.substr(4));
      ExpectHidden(out, kSendGrid.substr(3));
      for (const std::string& c : r.Commands) ExpectHidden(c, kSendGrid.substr(3));
    }
    auto sessions = sqlite::SearchSessionsWithOptions(*store_, query, 3, {});
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 1u);
    for (const SearchEvidence& e : (*sessions)[0].Evidence) {
      ExpectHidden(e.Snippet, kCutToken.substr(4));
      for (const std::string& c : e.Commands) ExpectHidden(c, kSendGrid.substr(3));
    }
  }
  // The symbol cut from the key is left out; the others stay.
  auto chunks = sqlite::ListChunks(*store_, "s1", 100);
  ASSERT_TRUE(chunks);
  ASSERT_TRUE(store_->RedactChunks(*chunks));
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[2].Symbols, std::vector<std::string>{"os.path.join"});
}

TEST_F(ChunkSecretsTest, RecordsFollowTheRowsTheyWereMadeFrom) {
  auto records = [&] { return testing::QueryInt(*store_, "SELECT COUNT(*) FROM chunk_secrets"); };
  auto undecided = [&] {
    return testing::QueryInt(*store_,
                             "SELECT COUNT(*) FROM chunk_secrets WHERE rules_version <> '" +
                                 std::string(redact::RuleTableVersion()) + "'");
  };
  Import(LongMessage());
  EXPECT_EQ(records(), 3);

  // A purge rewrites the message and the chunks, shifting what follows the
  // purged key: spans recorded before would now miss the token's end.
  const std::string text = LongMessage();
  const auto at = static_cast<int64_t>(text.find(kCutKey));
  ASSERT_TRUE(sqlite::UpsertRedactionFindings(
      *store_, {testing::MakeFinding("s1", "f1",
                                     {.RuleID = "aws_access_key",
                                      .Span = {at, at + static_cast<int64_t>(kCutKey.size())},
                                      .Metadata = {{"message_id", "s1:m0"}}})}));
  auto purged = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(purged) << purged.error().message();
  ASSERT_GT(purged->ChunksUpdated, 0);
  EXPECT_EQ(undecided(), 0);  // the purge recorded what it rewrote
  std::string shown = ShownChunks();
  ExpectHidden(shown, kCutToken.substr(4));
  EXPECT_NE(shown.find("[PURGED:aws_access_key]"), std::string::npos) << shown;

  // A replaced session is recorded afresh; its token now stands elsewhere.
  Import("{\"moved\":\"a much longer lead of words before it all\"," + LongMessage().substr(1),
         true);
  EXPECT_EQ(records(), 3);
  shown = ShownChunks();
  ExpectHidden(shown, kCutToken.substr(4));
  ExpectHidden(shown, kCutKey);

  // A chunk another writer rewrote loses its record, and its session's row
  // no longer vouches for it: decided when read.
  testing::ExecOrDie(*store_, "UPDATE chunks SET text = text || '' WHERE id = 's1:p1'");
  EXPECT_EQ(records(), 2);
  EXPECT_EQ(ShownChunks(), shown);
}

// Records another rule table made (an older release's, before or beside
// this one) say nothing: here each claims its chunk holds no secret. The
// chunks are decided again on reading, and recorded again, under these
// rules, by the next writer of the session.
TEST_F(ChunkSecretsTest, RecordsOfOtherRulesAreDecidedAgain) {
  Import(LongMessage());
  const std::string shown = ShownChunks();
  auto versions = [&] {
    return testing::QueryText(*store_,
                              "SELECT group_concat(DISTINCT rules_version) FROM chunk_secrets");
  };
  EXPECT_EQ(versions(), std::string(redact::RuleTableVersion()));

  const struct {
    std::string name;
    std::string sql;
  } writers[] = {
      // A release of other tables that keeps sessions' rows keeps them under
      // its version too.
      {"an older table's version",
       "UPDATE chunk_secrets SET rules_version = '0123456789abcdef'; "
       "UPDATE session_secrets SET rules_version = '0123456789abcdef'"},
      // A release before sessions' rows leaves them as they were.
      {"no version", "UPDATE chunk_secrets SET rules_version = ''"},
      // An older release's own upsert, which names no version.
      {"an older release's upsert",
       "INSERT INTO chunk_secrets(chunk_id, session_id, findings) "
       "SELECT chunk_id, session_id, '' FROM chunk_secrets WHERE true "
       "ON CONFLICT(chunk_id) DO UPDATE SET session_id = excluded.session_id, "
       "findings = excluded.findings"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    Import(LongMessage());
    testing::ExecOrDie(*store_, "UPDATE chunk_secrets SET findings = ''");
    testing::ExecOrDie(*store_, w.sql);
    EXPECT_NE(versions(), std::string(redact::RuleTableVersion()));
    // The session is to be decided again with its chunks.
    {
      auto lease = internal::StoreAccess::pool(*store_).Acquire();
      ASSERT_TRUE(lease);
      internal::ChunkSecrets reader(**lease);
      const std::string id = "s1";
      auto stale = reader.Load(std::span<const std::string>(&id, 1));
      ASSERT_TRUE(stale) << stale.error().message();
      EXPECT_EQ(*stale, std::vector<std::string>{"s1"});
    }
    EXPECT_EQ(ShownChunks(), shown);
    for (const std::string query : {"nearcut", "mail"}) {
      auto sessions = sqlite::SearchSessionsWithOptions(*store_, query, 3, {});
      ASSERT_TRUE(sessions) << sessions.error().message();
      ASSERT_EQ(sessions->size(), 1u);
      for (const SearchEvidence& e : (*sessions)[0].Evidence) {
        ExpectHidden(e.Snippet, kCutToken.substr(4));
        ExpectHidden(e.Snippet, kSendGrid.substr(3));
      }
    }
  }

  // The next write of the session records its stale chunks again (the
  // session's own row being of the other rules too).
  testing::ExecOrDie(*store_, "UPDATE chunk_secrets SET findings = '', rules_version = 'old'");
  testing::ExecOrDie(*store_, "UPDATE session_secrets SET rules_version = 'old'");
  SessionImport more;
  more.Session = MakeSession("s1");
  more.Messages = {MakeMessage("s1", 3, "one more plain message")};
  more.Chunks = {MakeChunk("s1", "s1:more", "one more plain message", 3, 3)};
  ASSERT_TRUE(sqlite::ImportSession(*store_, more));
  EXPECT_EQ(versions(), std::string(redact::RuleTableVersion()));
  EXPECT_EQ(testing::QueryInt(*store_, "SELECT COUNT(*) FROM chunk_secrets WHERE findings <> ''"),
            3);
}

// A secret found once is a secret wherever else its session holds it: in
// the same message, in the next one, and in a chunk of its own.
TEST_F(ChunkSecretsTest, AFoundSecretIsHiddenWhereverItsSessionRepeatsIt) {
  const std::string password = "Dunlin@walrus97nr";
  SessionImport in;
  in.Session = MakeSession("s2");
  const std::string m0 = "DB_PASSWORD=" + password + " then I tried " + password + " again";
  const std::string m1 = "still failing with " + password + " here";
  in.Messages = {MakeMessage("s2", 0, m0), MakeMessage("s2", 1, m1),
                 MakeMessage("s2", 2, "plain words, and Dunlin@wa too short")};
  in.Chunks = {MakeChunk("s2", "s2:c0", m0, 0, 0), MakeChunk("s2", "s2:c1", m1, 1, 1),
               MakeChunk("s2", "s2:c2", in.Messages[2].Text, 2, 2)};
  in.Chunks[1].Commands = {"psql -W " + password};
  ASSERT_TRUE(sqlite::ImportSession(*store_, in));
  // The scanner alone finds the first one only.
  ASSERT_TRUE(redact::StandardScanner().Scan(m1).empty());

  auto chunks = sqlite::ListChunks(*store_, "s2", 100);
  ASSERT_TRUE(chunks);
  ASSERT_TRUE(store_->RedactChunks(*chunks));
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].Text,
            "DB_PASSWORD=[REDACTED:secret_env_assignment] then I tried "
            "[REDACTED:secret_env_assignment] again");
  EXPECT_EQ((*chunks)[1].Text, "still failing with [REDACTED:secret_env_assignment] here");
  EXPECT_EQ((*chunks)[1].Commands,
            std::vector<std::string>{"psql -W [REDACTED:secret_env_assignment]"});
  EXPECT_EQ((*chunks)[2].Text, in.Messages[2].Text);

  for (const std::string query : {"failing", "tried"}) {
    auto sessions = sqlite::SearchSessionsWithOptions(*store_, query, 3, {});
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 1u);
    for (const SearchEvidence& e : (*sessions)[0].Evidence) {
      ExpectHidden(e.Snippet, password);
      EXPECT_NE(e.Snippet.find("[REDACTED:secret_env_assignment]"), std::string::npos);
    }
  }
  auto known = SessionSecrets(*store_, "s2");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->Redact("title: " + password), "title: [REDACTED:secret_env_assignment]");
  auto none = SessionSecrets(*store_, "no-such-session");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A session whose secrets stand in three places the scanner finds them
// (an assignment in a message, a command, the title) and are repeated bare
// in a message of their own.
const std::string kInMessage = "Dunlin@walrus97nr";
const std::string kInCommand = "Cormorant#88shoal";
const std::string kInTitle = "Heron55pebble22x";
const std::string kRepeats =
    "tried " + kInMessage + " and " + kInCommand + " and " + kInTitle + " again";

SessionImport RepeatedSecrets(const std::string& id) {
  SessionImport in;
  in.Session = MakeSession(id, {.Title = "deploy SECRET_KEY=" + kInTitle});
  const std::string m0 = "DB_PASSWORD=" + kInMessage + " is set";
  in.Messages = {MakeMessage(id, 0, m0), MakeMessage(id, 1, kRepeats)};
  in.Events = {MakeEvent(id, id + ":e0", {.Command = "export DB_PASSWORD=" + kInCommand})};
  in.Chunks = {MakeChunk(id, id + ":c0", m0, 0, 0), MakeChunk(id, id + ":c1", kRepeats, 1, 1)};
  return in;
}

class SessionSecretsTest : public ChunkSecretsTest {
 protected:
  // Every way a reader takes a session's texts, each checked to hide the
  // three values wherever they are repeated.
  void ReadEveryWay(const std::string& id) {
    auto known = SessionSecrets(*store_, id);
    ASSERT_TRUE(known) << known.error().message();
    ExpectAllHidden(known->RedactRepeats(kRepeats));
    SessionSecretsCache cache(*store_);
    auto cached = cache.For(id);
    ASSERT_TRUE(cached) << cached.error().message();
    ExpectAllHidden((*cached)->RedactRepeats(kRepeats));

    auto sessions = SearchSessionsWithOptions(*store_, "tried", 3, {});
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 1u);
    ASSERT_FALSE((*sessions)[0].Evidence.empty());
    ExpectAllHidden((*sessions)[0].Evidence[0].Snippet);
    auto hits = SearchChunks(*store_, "tried", 10);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    ExpectAllHidden((*hits)[0].Text);

    auto chunks = ListChunks(*store_, id, 100);
    ASSERT_TRUE(chunks);
    ASSERT_TRUE(store_->RedactChunks(*chunks));
    auto repeats = std::find_if(chunks->begin(), chunks->end(), [](const schema::Chunk& c) {
      return c.Text.starts_with("tried ");
    });
    ASSERT_NE(repeats, chunks->end());
    ExpectAllHidden(repeats->Text);
  }

  static void ExpectAllHidden(const std::string& shown) {
    for (const std::string& secret : {kInMessage, kInCommand, kInTitle}) {
      ExpectHidden(shown, secret);
    }
    EXPECT_NE(shown.find("[REDACTED:"), std::string::npos) << shown;
  }

  std::string Version(const std::string& table) {
    return testing::QueryText(*store_, "SELECT group_concat(DISTINCT rules_version) FROM " + table);
  }
};

// What a read shows was decided when the session was written: a read takes
// one row per session, and has the scanner decide nothing, neither the
// chunks' messages nor the commands nor the title.
TEST_F(SessionSecretsTest, AReadOfASessionDecidesNothing) {
  SessionImport in = RepeatedSecrets("s3");
  // Alone, the scanner finds each value where it is assigned, never bare.
  ASSERT_FALSE(redact::StandardScanner().Scan(in.Events[0].Command).empty());
  ASSERT_FALSE(redact::StandardScanner().Scan(in.Session.Title).empty());
  ASSERT_TRUE(redact::StandardScanner().Scan(kRepeats).empty());
  ASSERT_TRUE(ImportSession(*store_, in));

  const uint64_t before = internal::SecretDecisions();
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), before);
}

// A write handed its commands and title scanned ahead has the writer scan
// neither (it holds the archive's lock), and leaves the same row as one
// that scans them itself; a text the rows no longer hold as scanned (a
// title changed since) is scanned by the writer.
TEST_F(SessionSecretsTest, TextsScannedAheadAreNotScannedAgain) {
  SessionImport plain = RepeatedSecrets("s4");
  plain.Chunks.clear();  // decided whole by the session's write
  ASSERT_TRUE(ImportSession(*store_, plain));
  const std::string want =
      testing::QueryText(*store_, "SELECT known FROM session_secrets WHERE session_id = 's4'");
  ASSERT_NE(want.find(kInCommand), std::string::npos) << want;
  ASSERT_NE(want.find(kInTitle), std::string::npos) << want;

  for (const bool title_changed : {false, true}) {
    SCOPED_TRACE(title_changed ? "title changed since" : "as scanned");
    const std::string id = title_changed ? "s6" : "s5";
    SessionImport in = RepeatedSecrets(id);
    in.Chunks.clear();
    EncodedRows rows = EncodeRows(in.Messages, in.Events);
    ScanAhead(rows, in.Session.Title, in.Events);
    EXPECT_EQ(rows.Scanned.size(), 2u);
    if (title_changed) in.Session.Title += " again";
    in.Encoded = &rows;
    const uint64_t before = internal::SecretDecisions();
    ASSERT_TRUE(ImportSession(*store_, in));
    EXPECT_EQ(internal::SecretDecisions(), before + (title_changed ? 1 : 0));
    EXPECT_EQ(testing::QueryText(
                  *store_, "SELECT known FROM session_secrets WHERE session_id = '" + id + "'"),
              want);
  }
}

// The row follows what is written: a later write adds what it brings (a
// command, a chunk), a purge takes the purged value out of the archive's
// row as well as its text, a new title is decided again.
TEST_F(SessionSecretsTest, TheRowFollowsEveryWrite) {
  ASSERT_TRUE(ImportSession(*store_, RepeatedSecrets("s3")));
  const std::string later = "Puffin%21tern77";
  const std::string repeat = "and once more " + later + " there";
  SessionImport more;
  more.Session = RepeatedSecrets("s3").Session;
  more.Messages = {MakeMessage("s3", 2, repeat)};
  more.Events = {MakeEvent("s3", "s3:e1", {.Command = "export API_SECRET=" + later})};
  more.Chunks = {MakeChunk("s3", "s3:c2", repeat, 2, 2)};
  ASSERT_TRUE(ImportSession(*store_, more));
  const uint64_t before = internal::SecretDecisions();
  auto known = SessionSecrets(*store_, "s3");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->RedactRepeats(repeat).find(later), std::string::npos);
  EXPECT_EQ(internal::SecretDecisions(), before);

  // A purge of the assignment in message 0: message 1 still repeats the
  // value, which stays known there (and in the row, which says it was
  // kept); the row is made under these rules again.
  auto row = [&] { return testing::QueryText(*store_, "SELECT known FROM session_secrets"); };
  ASSERT_NE(row().find(kInMessage), std::string::npos);
  const std::string m0 = "DB_PASSWORD=" + kInMessage + " is set";
  const auto at = static_cast<int64_t>(m0.find(kInMessage));
  ASSERT_TRUE(UpsertRedactionFindings(
      *store_, {testing::MakeFinding("s3", "f1",
                                     {.RuleID = "secret_env_assignment",
                                      .Span = {at, at + static_cast<int64_t>(kInMessage.size())},
                                      .Metadata = {{"message_id", "s3:m0"}}})}));
  ASSERT_TRUE(PurgeRedactionFinding(*store_, "f1"));
  const uint64_t after_purge = internal::SecretDecisions();
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), after_purge);
  EXPECT_NE(row().find(kInMessage), std::string::npos) << row();
  EXPECT_NE(row().find(kInCommand), std::string::npos) << row();
  EXPECT_EQ(Version("session_secrets"), std::string(internal::SessionRowVersion()));

  // A title written by a rename is decided with the session again.
  const std::string renamed = "Grebe77marsh99q";
  SessionImport retitled;
  retitled.Session = MakeSession("s3", {.Title = "renamed SECRET_KEY=" + renamed});
  ASSERT_TRUE(ImportSession(*store_, retitled));
  known = SessionSecrets(*store_, "s3");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->RedactRepeats("was " + renamed).find(renamed), std::string::npos);

  // A replaced session keeps nothing of what it held before.
  SessionImport replaced;
  replaced.Session = MakeSession("s3", {.Title = "plain"});
  replaced.Replace = true;
  replaced.Messages = {MakeMessage("s3", 0, "nothing secret here at all")};
  replaced.Chunks = {MakeChunk("s3", "s3:only", "nothing secret here at all", 0, 0)};
  ASSERT_TRUE(ImportSession(*store_, replaced));
  EXPECT_EQ(row(), "");
}

// Records and rows another rule table made (an older release's) say
// nothing. A reader that finds the write lock taken decides the session
// itself, never waits, and keeps what it decided for the life of its
// store: its later reads decide nothing, however long the lock stays
// taken. A process that can write decides the session once and writes it
// back; the reads after it decide nothing.
TEST_F(SessionSecretsTest, AnArchiveOfOtherRulesIsDecidedOncePerProcess) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  store_ = testing::OpenOrDie(path);
  ASSERT_NE(store_, nullptr);
  ASSERT_TRUE(ImportSession(*store_, RepeatedSecrets("s3")));
  testing::ExecOrDie(*store_,
                     "UPDATE session_secrets SET rules_version = '0123456789abcdef', known = ''");
  testing::ExecOrDie(*store_,
                     "UPDATE chunk_secrets SET rules_version = '0123456789abcdef', findings = ''");
  const std::string current(redact::RuleTableVersion());

  {
    auto writer = sql::Connection::Open(path, {.busy_timeout_ms = 5000});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Exec("BEGIN IMMEDIATE"));
    const uint64_t before = internal::SecretDecisions();
    ReadEveryWay("s3");
    const uint64_t decided = internal::SecretDecisions();
    EXPECT_GT(decided, before);
    for (int request = 0; request < 3; ++request) ReadEveryWay("s3");
    EXPECT_EQ(internal::SecretDecisions(), decided);
    ASSERT_TRUE(writer->Exec("COMMIT"));
  }
  EXPECT_NE(Version("session_secrets"), std::string(internal::SessionRowVersion()));

  // Another process decides it once: its chunk that holds a secret, the
  // one that holds only repeats, its command and its title.
  store_ = testing::OpenOrDie(path);
  ASSERT_NE(store_, nullptr);
  const uint64_t first = internal::SecretDecisions();
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), first + 4);
  EXPECT_EQ(Version("session_secrets"), std::string(internal::SessionRowVersion()));
  EXPECT_EQ(Version("chunk_secrets"), current);
  const uint64_t again = internal::SecretDecisions();
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), again);
}

// An archive whose layout a reader did not upgrade keeps no decision: its
// sessions are decided whole in memory, once for the life of the store.
TEST_F(SessionSecretsTest, AnArchiveWithoutRowsIsDecidedInMemory) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  store_ = testing::OpenOrDie(path);
  ASSERT_NE(store_, nullptr);
  ASSERT_TRUE(ImportSession(*store_, RepeatedSecrets("s3")));
  testing::ExecOrDie(*store_, "DROP TABLE session_secrets");
  const uint64_t before = internal::SecretDecisions();
  ReadEveryWay("s3");
  const uint64_t decided = internal::SecretDecisions();
  EXPECT_GT(decided, before);
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), decided);
}

// A release before these rows writes a session's chunks as it imports
// them, with records of its own rules or none, and never touches the rows:
// whatever it writes, this release's first read of the session decides it
// again, and shows none of the secrets it brought.
TEST_F(SessionSecretsTest, AWriteOfAnotherReleaseIsCaughtOnTheFirstRead) {
  const std::string later = "Gannet#reef19kx";
  const std::string assigned = "export API_SECRET=" + later;
  const std::string repeat = "pasted " + later + " once more";
  // The new rows of the imitated import: two messages and their chunks,
  // with their full-text rows.
  const std::string rows =
      "INSERT INTO messages(id, session_id, seq, role, text, created_at) VALUES "
      "('s3:m2', 's3', 2, 'user', '" +
      assigned +
      "', '2026-01-01T00:00:02.000000000Z'), "
      "('s3:m3', 's3', 3, 'user', '" +
      repeat +
      "', '2026-01-01T00:00:03.000000000Z'); "
      "INSERT INTO chunks(id, session_id, type, text, msg_start, msg_end) VALUES "
      "('s3:c2', 's3', 'conversation', '" +
      assigned +
      "', 2, 2), "
      "('s3:c3', 's3', 'conversation', '" +
      repeat +
      "', 3, 3); "
      "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) "
      "SELECT rowid, id, session_id, text FROM chunks WHERE id IN ('s3:c2', 's3:c3'); "
      "UPDATE sessions SET message_count = 4 WHERE id = 's3';";
  const struct {
    std::string name;
    std::string sql;
  } writers[] = {
      // 8fa2e25: records of its own rules for every chunk of the session.
      {"records of its own rules",
       rows + "INSERT OR REPLACE INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
              "SELECT id, session_id, '', '8fa2e25rules0000' FROM chunks WHERE session_id = 's3'"},
      // fad2e3b: its upsert, which names no version.
      {"records without a version",
       rows + "INSERT INTO chunk_secrets(chunk_id, session_id, findings) "
              "SELECT id, session_id, '' FROM chunks WHERE session_id = 's3' "
              "ON CONFLICT(chunk_id) DO UPDATE SET findings = excluded.findings"},
      {"no records", rows},
      // A chunk rewritten in place with its message.
      {"a chunk rewritten",
       "UPDATE messages SET text = '" + assigned + " then " + repeat +
           "' WHERE id = 's3:m1'; "
           "INSERT INTO chunks_fts(chunks_fts, rowid, chunk_id, session_id, text) "
           "SELECT 'delete', rowid, id, session_id, text FROM chunks WHERE id = 's3:c1'; "
           "UPDATE chunks SET text = '" +
           assigned + " then " + repeat +
           "' WHERE id = 's3:c1'; "
           "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) "
           "SELECT rowid, id, session_id, text FROM chunks WHERE id = 's3:c1'"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(ImportSession(*store_, RepeatedSecrets("s3")));
    ASSERT_EQ(Version("session_secrets"), std::string(internal::SessionRowVersion()));
    testing::ExecOrDie(*store_, w.sql);

    auto chunks = ListChunks(*store_, "s3", 10);
    ASSERT_TRUE(chunks);
    ASSERT_TRUE(store_->RedactChunks(*chunks));
    std::string shown;
    for (const schema::Chunk& c : *chunks) shown += c.Text + "\n";
    ExpectHidden(shown, later);
    EXPECT_NE(shown.find("pasted [REDACTED:"), std::string::npos) << shown;
    auto known = SessionSecrets(*store_, "s3");
    ASSERT_TRUE(known);
    ExpectHidden(known->RedactRepeats(repeat), later);
    auto hits = SearchChunks(*store_, "pasted", 10);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_FALSE(hits->empty());
    for (const SearchResult& r : *hits) ExpectHidden(r.Text + r.Snippet, later);
  }
}

// Only a chunk that holds a secret has a record: the session's row vouches
// for the others. A write that changes one message decides what it
// changed, not the session; a message another writer changes marks the
// chunks that cover it, and the next read decides those alone.
TEST_F(SessionSecretsTest, OnlyAChunkThatHoldsASecretHasARecord) {
  SessionImport in = RepeatedSecrets("s3");
  for (int seq = 2; seq < 12; ++seq) {
    const std::string text = "plain notes, part " + std::to_string(seq);
    in.Messages.push_back(MakeMessage("s3", seq, text));
    in.Chunks.push_back(MakeChunk("s3", "s3:c" + std::to_string(seq), text, seq, seq));
  }
  ASSERT_TRUE(ImportSession(*store_, in));
  auto records = [&] { return testing::QueryInt(*store_, "SELECT COUNT(*) FROM chunk_secrets"); };
  EXPECT_EQ(records(), 1);

  // This release's writer: message 5 now assigns a secret, its chunk cut
  // again.
  const std::string later = "Gannet#reef19kx";
  SessionImport more;
  more.Session = in.Session;
  more.Messages = {MakeMessage("s3", 5, "export API_SECRET=" + later)};
  more.Chunks = {MakeChunk("s3", "s3:c5", more.Messages[0].Text, 5, 5)};
  uint64_t before = internal::SecretDecisions();
  ASSERT_TRUE(ImportSession(*store_, more));
  EXPECT_EQ(internal::SecretDecisions(), before + 1);
  EXPECT_EQ(records(), 2);
  before = internal::SecretDecisions();
  auto known = SessionSecrets(*store_, "s3");
  ASSERT_TRUE(known);
  ExpectHidden(known->RedactRepeats("tried " + later), later);
  EXPECT_EQ(internal::SecretDecisions(), before);

  // Another writer changes message 7's text alone.
  testing::ExecOrDie(*store_,
                     "UPDATE messages SET text = 'plain notes, page 7, again' "
                     "WHERE id = 's3:m7'");
  EXPECT_EQ(records(), 3);  // chunk 7 marked undecided
  before = internal::SecretDecisions();
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), before + 1);
  EXPECT_EQ(records(), 2);
  before = internal::SecretDecisions();
  ReadEveryWay("s3");
  EXPECT_EQ(internal::SecretDecisions(), before);
}

// A purge takes a value out of the place it was found; wherever else the
// session holds it, it stays hidden on every path, also once the session
// is decided again under other rules. Where no text of the session holds it
// any more, the session's row lets it go too.
TEST_F(SessionSecretsTest, APurgeKeepsTheRepeatsOfItsValueHidden) {
  auto purge = [&](const std::string& session, const std::string& m0) {
    const auto at = static_cast<int64_t>(m0.find(kInMessage));
    ASSERT_TRUE(UpsertRedactionFindings(
        *store_, {testing::MakeFinding(session, session + ":f",
                                       {.RuleID = "secret_env_assignment",
                                        .Span = {at, at + static_cast<int64_t>(kInMessage.size())},
                                        .Metadata = {{"message_id", session + ":m0"}}})}));
    auto purged = PurgeRedactionFinding(*store_, session + ":f");
    ASSERT_TRUE(purged) << purged.error().message();
    ASSERT_EQ(purged->MessagesUpdated, 1);
  };
  auto row = [&](const std::string& session) {
    return testing::QueryText(
        *store_, "SELECT known FROM session_secrets WHERE session_id = '" + session + "'");
  };
  ASSERT_TRUE(ImportSession(*store_, RepeatedSecrets("s3")));
  ASSERT_NO_FATAL_FAILURE(purge("s3", "DB_PASSWORD=" + kInMessage + " is set"));
  EXPECT_EQ(testing::QueryText(*store_, "SELECT text FROM messages WHERE id = 's3:m0'"),
            "DB_PASSWORD=[PURGED:secret_env_assignment] is set");
  ReadEveryWay("s3");
  testing::ExecOrDie(*store_, "UPDATE session_secrets SET rules_version = 'older'");
  ReadEveryWay("s3");
  EXPECT_NE(row("s3").find(kInMessage), std::string::npos);

  SessionImport once;
  once.Session = MakeSession("s8");
  const std::string m0 = "DB_PASSWORD=" + kInMessage + " is set";
  once.Messages = {MakeMessage("s8", 0, m0), MakeMessage("s8", 1, "nothing else")};
  once.Chunks = {MakeChunk("s8", "s8:c0", m0, 0, 1)};
  ASSERT_TRUE(ImportSession(*store_, once));
  ASSERT_NE(row("s8").find(kInMessage), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(purge("s8", m0));
  EXPECT_EQ(row("s8").find(kInMessage), std::string::npos) << row("s8");
  EXPECT_EQ(Version("session_secrets").find("older"), std::string::npos);
}

}  // namespace
}  // namespace strovia::sqlite
