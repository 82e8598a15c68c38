// The history listing: the merge of Claude's disk records with the Kimi and Codex report, what open
// tabs leave out, the user's names and tags, the newest-first order; and the report itself, run with
// this computer's python3 on a fixture home holding Codex state databases and a Kimi index.

#include "ai/history/history_listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/tasks.h"
#include "fixture_home.h"
#include "support/fresh_session_caches.h"

namespace td::ai {
namespace {

using nlohmann::json;

// Runs the coroutine on the task executor and blocks the test thread until it ends. An exception
// thrown in the coroutine is thrown again by get().
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future).get();
}

// Builds a disk record as history_listing() reads it. The time is in seconds here, while listing
// rows carry milliseconds.
json claude(const std::string& sid, const json& title, const json& texts, std::int64_t mtime) {
  return {{"session_id", sid}, {"title", title}, {"texts", texts}, {"mtime", mtime}};
}

// Gives "ai:id" in listing order, so one comparison checks both the choice of rows and their
// order. Each item must be an object, because value() throws on anything else.
std::vector<std::string> ids_of(const json& listing) {
  std::vector<std::string> ids;
  for (const auto& row : listing["items"]) ids.push_back(row.value("ai", "") + ":" + row.value("id", ""));
  return ids;
}

// The pointer leads into the listing passed in, so that listing must be a named object that
// outlives it. The search stops at the first match, so an item that is no object does no harm as
// long as it comes after the wanted row.
const json* row_of(const json& listing, const std::string& id) {
  for (const auto& row : listing["items"]) {
    if (row.value("id", "") == id) return &row;
  }
  return nullptr;
}

TEST(HistoryListing, ClaudeRowsTakeTheirTitleFromTheRecordOrItsFirstMessage) {
  // Five records give three rows. A title of spaces counts as empty, and the first message then
  // takes its place; a record with neither is dropped, as is one without an id.
  const json records = json::array({
      claude("titled", "Fix the parser", json::array({"first words"}), 100),
      claude("untitled", "", json::array({"only a message"}), 90),
      claude("blank", "   ", json::array(), 80),       // neither: no row, not counted
      claude("", "no id", json::array({"x"}), 70),      // no id: no row
      claude("titled-blank-text", "Kept", json::array({""}), 60),
  });
  const json listing = history_listing(records, json::object(), {}, {});
  EXPECT_EQ(ids_of(listing), (std::vector<std::string>{"claude:titled", "claude:untitled", "claude:titled-blank-text"}));
  // Rows dropped for want of an id or a title are not counted as open conversations.
  EXPECT_EQ(listing["open_excluded"], 0);
  const json& titled = *row_of(listing, "titled");
  EXPECT_EQ(titled["title"], "Fix the parser");
  EXPECT_EQ(titled["snippet"], "first words");
  // For a Claude row without a user's name the key is present and null, whereas wiki_repo below is
  // left out altogether.
  EXPECT_TRUE(titled["ai_title"].is_null());
  EXPECT_EQ(titled["updated_ms"], 100000);
  EXPECT_EQ(titled["tags"], json::array());
  EXPECT_FALSE(titled.contains("wiki_repo"));
  const json& untitled = *row_of(listing, "untitled");
  EXPECT_EQ(untitled["title"], "only a message");
  EXPECT_EQ(untitled["snippet"], "only a message");
  // An empty first message gives an empty snippet, but the title alone is enough to keep the row.
  EXPECT_EQ((*row_of(listing, "titled-blank-text"))["snippet"], "");
}

TEST(HistoryListing, OpenConversationsAreLeftOutAndCounted) {
  // Threads can match in two ways: by sid, or by label against a conversation's title. A label
  // ending in "…" matches as the beginning of a title, and a thread marked tui never matches by
  // its label.
  const json census = {{"ok", true},
                       {"groups",
                        json::array({{{"threads", json::array({
                                          {{"sid", "open-claude"}, {"label", "something else"}},
                                          {{"sid", "k-open"}, {"label", "Kimi"}},
                                          {{"label", "Refactor the…"}},                    // a cut title
                                          {{"label", "Terminal work"}, {"tui", true}},  // never by title
                                      })}}})}};
  const OpenConversations open = open_conversations(census);
  const json records = json::array({
      claude("open-claude", "A", json::array({"a"}), 5),
      claude("by-title", "Refactor the loader", json::array({"b"}), 4),
      claude("terminal", "Terminal work", json::array({"c"}), 3),
  });
  // "refactor THE loader, again" begins with the cut label once case is ignored, so k-2 is left
  // out although its sid is not in the census.
  const json extra = {{"kimi", json::array({{{"id", "k-open"}, {"title", "x"}, {"updated_ms", 1}},
                                            {{"id", "k-2"}, {"title", "refactor THE loader, again"}, {"updated_ms", 1}}})},
                      {"codex", json::array({{{"id", "c-1"}, {"title", "Codex one"}, {"updated_ms", 2}}})}};
  const json listing = history_listing(records, extra, open, {});
  EXPECT_EQ(ids_of(listing), (std::vector<std::string>{"claude:terminal", "codex:c-1"}));
  // The four are open-claude and k-open by sid, and by-title and k-2 by the cut label. The record
  // named "Terminal work" stays, although a tui thread has that very label.
  EXPECT_EQ(listing["open_excluded"], 4);
  // Without a cached census nothing is open.
  EXPECT_EQ(history_listing(records, extra, open_conversations(std::nullopt), {})["open_excluded"], 0);
}

TEST(HistoryListing, NamesTagsLinksAndQueuedIssuesFollowTheThreadKey) {
  // Every store is keyed by the AI and the id joined with a colon, so equal ids of two AIs cannot
  // share a name or a tag.
  HistoryStores stores;
  stores.names = {{"claude:a", "My name"}, {"codex:c-1", "Codex named"}};
  stores.tags = {{"claude:a", json::array({"x:y"})}, {"kimi:k-1", json::array({"z"})}};
  stores.links = {{"codex:c-1", "wiki/repo"}};
  stores.queued = {{"kimi:k-1", 2}, {"claude:a", 0}};
  const json extra = {{"kimi", json::array({{{"id", "k-1"}, {"title", "Kimi chat"}, {"updated_ms", 3}, {"cwd", "/w"}}})},
                      {"codex", json::array({{{"id", "c-1"}, {"title", "Codex chat"}, {"updated_ms", 2}}, "odd entry"})}};
  const json listing = history_listing(json::array({claude("a", "Base", json::array({"m"}), 1)}), extra, {}, stores);
  const json& a = *row_of(listing, "a");
  // The user's name takes over the title, and the title the row would have had moves to ai_title.
  EXPECT_EQ(a["title"], "My name");
  EXPECT_EQ(a["ai_title"], "Base");
  EXPECT_EQ(a["tags"], json::array({"x:y"}));
  // A queue of zero is left out of the row, so the key's presence alone means that something is
  // waiting.
  EXPECT_FALSE(a.contains("issues_queued"));
  const json& k = *row_of(listing, "k-1");
  EXPECT_EQ(k["ai"], "kimi");
  EXPECT_EQ(k["cwd"], "/w");
  // A Kimi row without a user's name has no ai_title key at all, while a Claude row has it as
  // null.
  EXPECT_FALSE(k.contains("ai_title"));
  EXPECT_EQ(k["issues_queued"], 2);
  const json& c = *row_of(listing, "c-1");
  EXPECT_EQ(c["title"], "Codex named");
  EXPECT_EQ(c["ai_title"], "Codex chat");
  EXPECT_EQ(c["wiki_repo"], "wiki/repo");
  // An entry that is no object is taken over as it is.
  EXPECT_EQ(listing["items"].back(), "odd entry");
}

TEST(HistoryListing, NewestFirstAndEqualTimesKeepClaudeKimiCodexOrder) {
  // The Claude time of 5 seconds becomes 5000 ms and so ties with k1 and x1. Without the
  // conversion it would sort far below them.
  const json records = json::array({claude("c1", "one", json::array({"a"}), 5), claude("c2", "two", json::array({"b"}), 0)});
  const json extra = {
      {"kimi", json::array({{{"id", "k1"}, {"title", "k"}, {"updated_ms", 5000}},
                            {{"id", "k2"}, {"title", "k"}, {"updated_ms", "soon"}}})},
      {"codex", json::array({{{"id", "x1"}, {"title", "x"}, {"updated_ms", 5000}},
                             {{"id", "x2"}, {"title", "x"}, {"updated_ms", 9000}},
                             {{"id", "x3"}, {"title", "x"}, {"updated_ms", 18446744073709551615ULL}}})}};
  EXPECT_EQ(ids_of(history_listing(records, extra, {}, {})),
            (std::vector<std::string>{"codex:x2", "claude:c1", "kimi:k1", "codex:x1", "claude:c2", "kimi:k2",
                                      "codex:x3"}));
}

TEST(HistoryListing, TheTagFilterKeepsExactTagsOnly) {
  // Only the first item is kept: "x:yz" merely begins with the tag, item 3 has no tags, and item 4
  // holds the tag as plain text and not in a list.
  json listing = {{"ok", true},
                  {"open_excluded", 3},
                  {"items", json::array({{{"id", "1"}, {"tags", json::array({"x:y", "b"})}},
                                         {{"id", "2"}, {"tags", json::array({"x:yz"})}},
                                         {{"id", "3"}},
                                         {{"id", "4"}, {"tags", "x:y"}}})}};
  const json kept = filter_history_by_tag(listing, "x:y");
  ASSERT_EQ(kept["items"].size(), 1u);
  EXPECT_EQ(kept["items"][0]["id"], "1");
  EXPECT_EQ(kept["tag_filter"], "x:y");
  // Filtering does not touch the count of open conversations, which still speaks of the whole
  // listing.
  EXPECT_EQ(kept["open_excluded"], 3);
}

// The report on a fixture home: two Codex databases (the higher number wins), a Kimi index.
class HistoryReport : public ::testing::Test {
 protected:
  // The last good report outlives a test within the process, so it is dropped on both sides.
  // Otherwise a failed run here could be answered with another test's conversations.
  void SetUp() override { td::test::fresh_history_report(); }
  void TearDown() override { td::test::fresh_history_report(); }

  // Builds the database with python3 inside the fixture home, where ~ leads to the fixture's HOME.
  // The statements sit in a Python string with triple single quotes, so they must not hold three
  // single quotes in a row. Calling it again with another name adds a second database.
  void sql(const std::string& db, const std::string& statements) {
    const std::string program = "import os, sqlite3\nc = sqlite3.connect(os.path.expanduser('~/.codex/" + db +
                                "'))\nc.executescript('''" + statements + "''')\nc.commit()\n";
    auto made = home_.run("mkdir -p ~/.codex && " + python_heredoc_command(program));
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  // Writes the session's state file and adds its line to the index. The index file is written anew
  // from index_ each time, so a line a test adds to index_ itself also survives later calls.
  void kimi_session(const std::string& id, const json& state) {
    home_.put(".kimi-code/sessions/" + id + "/state.json", state.dump());
    index_ += json{{"sessionId", id}, {"sessionDir", (home_.home() / ".kimi-code/sessions" / id).string()}}.dump() + "\n";
    home_.put(".kimi-code/session_index.jsonl", index_);
  }

  // Each test gets a new fixture object and with it an empty home, so databases, sessions and a
  // failure set by fail_with() end with the test.
  testing::FixtureHome home_;
  std::string index_;
};

// The inserts below give their values by position, so a change in the order of these columns would
// silently shift them.
constexpr const char* kThreads =
    "create table threads (id text, name text, title text, first_user_message text, updated_at integer, cwd text, "
    "archived integer);";

TEST_F(HistoryReport, ReadsTheNewestCodexDatabaseAndTheUsedKimiSessions) {
  // 5 against 12 tells number order from text order: compared as text, state_5 would come after
  // state_12 and win. The row old-db must not appear in the report.
  sql("state_5.sqlite", std::string(kThreads) + "insert into threads values ('old-db','','Old',null,1,'/o',0);");
  // The rows differ in what they carry: c-1 is dated in seconds and c-2 in milliseconds, c-3 has
  // only a message, c-4 is archived, and c-5 has no name, title or message. The last two are
  // dropped.
  sql("state_12.sqlite",
      std::string(kThreads) +
          "insert into threads values ('c-1','','Title one','first\nline',1700000000,'/w',0);"
          "insert into threads values ('c-2','Named','Title two','m',1700000001000,'/w',0);"
          "insert into threads values ('c-3','','','  asked\nthis  ',0,'/w',0);"
          "insert into threads values ('c-4','','Archived','m',5,'/w',1);"
          "insert into threads values ('c-5','','','',6,'/w',0);");
  kimi_session("k-1", {{"lastPrompt", "  hello\nkimi  "}, {"updatedAt", 1700000002000}, {"cwd", "/k"}});
  kimi_session("k-archived", {{"lastPrompt", "gone"}, {"archived", true}});
  kimi_session("k-unused", {{"lastPrompt", ""}});
  // A time of 0 counts as missing, so the session folder's own time is used instead.
  kimi_session("k-mtime", {{"lastPrompt", "dated by folder"}, {"updatedAt", 0}});
  // A broken index line is skipped without losing the sessions before it.
  index_ += "not json\n";
  home_.put(".kimi-code/session_index.jsonl", index_);

  const json report = run_async(ai_threads_extra_history(home_.runner()));
  std::vector<std::string> codex;
  for (const auto& row : report["codex"]) codex.push_back(row["id"]);
  // Newest first once the units agree: 1700000001000, then 1700000000 times 1000, then 0.
  EXPECT_EQ(codex, (std::vector<std::string>{"c-2", "c-1", "c-3"}));
  EXPECT_EQ(report["codex"][0]["title"], "Named");
  EXPECT_EQ(report["codex"][0]["updated_ms"], 1700000001000LL);
  EXPECT_EQ(report["codex"][1]["updated_ms"], 1700000000000LL);
  EXPECT_EQ(report["codex"][1]["snippet"], "first line");
  // Line breaks and runs of spaces become single spaces and the ends are trimmed, here in a title
  // taken from the first message.
  EXPECT_EQ(report["codex"][2]["title"], "asked this");
  EXPECT_EQ(report["codex"][2]["updated_ms"], 0);
  ASSERT_EQ(report["kimi"].size(), 2u);
  EXPECT_EQ(report["kimi"][0]["id"], "k-1");
  EXPECT_EQ(report["kimi"][0]["title"], "hello kimi");
  EXPECT_EQ(report["kimi"][0]["updated_ms"], 1700000002000LL);
  EXPECT_EQ(report["kimi"][0]["cwd"], "/k");
  // The current time in seconds has only ten digits, so passing this bound shows the folder's time
  // was turned into milliseconds.
  EXPECT_GT(report["kimi"][1]["updated_ms"].get<std::int64_t>(), 1000000000000LL);

  // The listing route's whole road, seconds made milliseconds and newest first.
  const json listing = history_listing(json::array(), report, {}, {});
  // In the report k-1 stands before the newer k-mtime; the listing puts that right. The folder was
  // made during this run, so its time is later than the fixed stamps above.
  EXPECT_EQ(ids_of(listing).front(), "kimi:k-mtime");
}

TEST_F(HistoryReport, AnOldCodexThreadIsFoundByIdButNotKeptForTheListing) {
  std::string rows = kThreads;
  // 55 threads dated 2000 to 2054 against a limit of 50: n-5 to n-54 stay, and the thread dated 1
  // is far outside.
  for (int i = 0; i < 55; ++i) {
    rows += fmt::format("insert into threads values ('n-{}','','T{}','m',{},'/w',0);", i, i, 2000 + i);
  }
  rows += "insert into threads values ('oldest','','Very old','m',1,'/w',0);";
  rows += "insert into threads values ('arch',''  ,'Archived','m',1,'/w',1);";
  sql("state_1.sqlite", rows);
  const json plain = run_async(ai_threads_extra_history(home_.runner()));
  EXPECT_EQ(plain["codex"].size(), 50u);
  // Naming an id adds that thread after the newest ones, even though the limit had cut it.
  const json looked = run_async(ai_threads_extra_history(home_.runner(), std::string("oldest")));
  EXPECT_EQ(looked["codex"].back()["id"], "oldest");
  // An archived thread is not found by its id either, so the count stays at 50.
  EXPECT_EQ(run_async(ai_threads_extra_history(home_.runner(), std::string("arch")))["codex"].size(), 50u);
  // A quote in the id stays data.
  EXPECT_EQ(run_async(ai_threads_extra_history(home_.runner(), std::string("x'\"\nTDPYEOF\n")))["codex"].size(), 50u);

  // A failed run answers the last good report, which the lookups did not replace.
  home_.fail_with("exit 1: no workspace");
  EXPECT_EQ(run_async(ai_threads_extra_history(home_.runner()))["codex"].size(), 50u);
  // Dropping the kept report while runs still fail leaves nothing to fall back on. The answer is
  // then two empty lists and not an error.
  td::test::fresh_history_report();
  EXPECT_EQ(run_async(ai_threads_extra_history(home_.runner())), (json{{"codex", json::array()}, {"kimi", json::array()}}));
}

// The home has neither a Codex nor a Kimi folder here. Both keys are still present, each with an
// empty list.
TEST_F(HistoryReport, NoFilesGiveEmptyLists) {
  EXPECT_EQ(run_async(ai_threads_extra_history(home_.runner())), (json{{"codex", json::array()}, {"kimi", json::array()}}));
}

}  // namespace
}  // namespace td::ai
