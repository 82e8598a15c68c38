#include "ai/wiki/wiki_access.h"

#include <atomic>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "support/loopback_responder.h"
#include "workspace/network/wiki_service.h"
#include "workspace/wiki_standin.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The HTTPS wiki stand-in named in wiki.json, and a workspace whose key file the test writes.
class WikiReads : public td::test::AppDataTest {
 protected:
  // wiki_ has to be running before its address can be written. access_ is already built when this
  // body runs, so it can only learn the base when a read is made.
  WikiReads() : wiki_(root_ / "wiki"), ca_("TD_TEST_CA_BUNDLE", wiki_.ca_file().string()) {
    std::filesystem::create_directories(config());
    td::test::spit(config() / "wiki.json", json{{"base", wiki_.base_url()}}.dump());
  }

  // Blocks the test thread until the coroutine has finished on the task executor; an exception
  // thrown in it would come out of the future here. A missing key, an error status, an HTML body
  // and a plain HTTP base all arrive as nullopt, so the cases tell them apart by the counters and
  // recorded requests.
  std::optional<json> get(const std::string& path) {
    return boost::asio::co_spawn(base::task_executor(), access_.get(path), boost::asio::use_future).get();
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : workspace::testing::lines(wiki_.requests())) out.push_back(json::parse(line));
    return out;
  }

  workspace::testing::WikiStandIn wiki_;
  // Declared after wiki_, whose certificate file it names; members are built in declaration order.
  td::test::ScopedEnv ca_;
  // Atomic because the key callback may run on an executor thread while the test thread reads the
  // count. It stands before access_, so it outlives the callback that uses it.
  std::atomic<int> key_reads_{0};
  std::string key_file_ = "k3y-value\n";
  // The owner under test, fresh for each case, reading the key file the case writes.
  WikiAccess access_{{.key_source = {.exec = [this](const std::string& command) {
    ++key_reads_;
    // EXPECT, since ASSERT returns without a value and would not compile in a lambda that returns
    // a result.
    EXPECT_EQ(command, "cat /var/run/velk/api-key 2>/dev/null");
    return workspace::ExecResult(key_file_);
  }}}};
};

TEST_F(WikiReads, ConcurrentFirstCallsReadTheKeyOnce) {
  std::promise<void> release;
  // Shared, so that a second read could pass the same wait: a broken owner then shows up as a
  // count of 2 instead of a hang.
  std::shared_future<void> released = release.get_future().share();
  WikiAccess slow({.key_source = {.exec = [&](const std::string&) {
    ++key_reads_;
    released.wait();
    // Blanks on both sides; both callers must get the trimmed value.
    return workspace::ExecResult("  k3y-value \n");
  }}});
  auto first = boost::asio::co_spawn(base::task_executor(), slow.key(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(base::task_executor(), slow.key(), boost::asio::use_future);
  // If the second call starts later than this, it finds the key already read and the count is
  // still 1, so slow scheduling cannot fail the test.
  std::this_thread::sleep_for(50ms);  // lets the second call queue behind the first one's read
  // Has to come before the two get() calls below, which would otherwise wait for a read that is
  // itself waiting.
  release.set_value();
  EXPECT_EQ(first.get(), "k3y-value");
  EXPECT_EQ(second.get(), "k3y-value");
  EXPECT_EQ(key_reads_.load(), 1);
}

TEST_F(WikiReads, AReadCarriesTheKeyAndAnswersTheJsonBody) {
  wiki_.put("/api/pages/list.json", R"({"pages":["a","b"]})");
  EXPECT_EQ(get("/api/pages/list.json"), json({{"pages", {"a", "b"}}}));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["authorization"], "Bearer k3y-value");
  EXPECT_EQ(sent[0]["user_agent"], "tessaren-desktop");
  // The key went out in the header, yet no log line may contain it.
  EXPECT_EQ(log_text().find("k3y-value"), std::string::npos);
}

TEST_F(WikiReads, WithoutAKeyNothingIsAsked) {
  // Only whitespace, which trims to nothing and counts as no key. The page below does exist, so
  // the nullopt comes from the missing key and not from a missing page.
  key_file_ = " \n";
  wiki_.put("/api/pages/list.json", "{}");
  EXPECT_EQ(get("/api/pages/list.json"), std::nullopt);
  EXPECT_EQ(get("/api/pages/list.json"), std::nullopt);
  EXPECT_EQ(key_reads_.load(), 2);  // an empty file is read again next time
  EXPECT_TRUE(requests().empty());
}

TEST_F(WikiReads, A401ForgetsTheKeyAnd503KeepsIt) {
  wiki_.put("/api/item.json", R"({"ok":true})");
  wiki_.put("/api/item.json.status", "503");
  EXPECT_EQ(get("/api/item.json"), std::nullopt);
  EXPECT_EQ(get("/api/item.json"), std::nullopt);
  EXPECT_EQ(key_reads_.load(), 1);

  wiki_.put("/api/item.json.status", "401");
  EXPECT_EQ(get("/api/item.json"), std::nullopt);
  EXPECT_EQ(key_reads_.load(), 1);  // not asked again within the refused call
  // Without the status file the same page answers normally again, so the next call succeeds with a
  // newly read key: reads go from 1 to 2.
  std::filesystem::remove(wiki_.root() / "api/item.json.status");
  EXPECT_EQ(get("/api/item.json"), json({{"ok", true}}));
  EXPECT_EQ(key_reads_.load(), 2);
  EXPECT_EQ(requests().size(), 4u);  // one request per call: the 401 is not repeated
}

TEST_F(WikiReads, AnHtmlPageGivesNothing) {
  wiki_.put("/api/page.html", "<!doctype html><html><body>Sign in</body></html>");
  EXPECT_EQ(get("/api/page.html"), std::nullopt);
  ASSERT_EQ(requests().size(), 1u);
  // The server did answer 200; the read gives nothing because the body is not JSON.
  EXPECT_EQ(requests()[0]["status"], 200);
}

TEST_F(WikiReads, TheKeyNeverTravelsOverPlainHttp) {
  std::atomic<int> asked{0};
  // Would answer with valid JSON, so a request that slipped through would show both in the count
  // and as a value from get().
  td::test::LoopbackResponder plain([&](const std::string&) -> std::optional<std::string> {
    ++asked;
    return td::test::LoopbackResponder::answer(200, "application/json", "{}");
  });
  td::test::ScopedEnv http("TD_TEST_WIKI_HTTP", "1");
  td::test::spit(config() / "wiki.json", json{{"base", fmt::format("http://127.0.0.1:{}", plain.port())}}.dump());
  // Shows that the settings accept this base under the test switch. The refusal below is therefore
  // the access object's own and not a fallback to another base.
  EXPECT_EQ(wiki_settings().base, fmt::format("http://127.0.0.1:{}", plain.port()));
  EXPECT_EQ(get("/api/pages/list.json"), std::nullopt);
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(WikiReads, SettingsTakeOnlyPlainBasesAndFolders) {
  // A trailing slash is dropped from an accepted base. Plain http passes only for the loopback
  // address with the switch on; a space or a user part sends the base back to the default, and a
  // folder containing "/" or ".." becomes the default folder without touching the base.
  const struct {
    json file;
    bool test_http;
    std::string base;  // "" : the build's default
    std::string folder;
  } cases[] = {
      {{{"base", "https://wiki.example.org/"}, {"prompt_folder", "samples-2"}}, false, "https://wiki.example.org",
       "samples-2"},
      {{{"base", "http://wiki.example.org"}}, true, "", kDefaultPromptFolder},
      {{{"base", "http://127.0.0.1:9"}}, false, "", kDefaultPromptFolder},
      {{{"base", "http://127.0.0.1:9"}}, true, "http://127.0.0.1:9", kDefaultPromptFolder},
      {{{"base", "https://wiki.example.org/x y"}}, false, "", kDefaultPromptFolder},
      {{{"base", "https://user@evil.example"}}, false, "", kDefaultPromptFolder},
      {{{"prompt_folder", "../secrets"}}, false, "", kDefaultPromptFolder},
      {{{"prompt_folder", "a/b"}}, false, "", kDefaultPromptFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump());
    td::test::ScopedEnv http("TD_TEST_WIKI_HTTP", c.test_http ? std::optional<std::string>("1") : std::nullopt);
    td::test::spit(config() / "wiki.json", c.file.dump());
    const WikiSettings s = wiki_settings();
    EXPECT_EQ(s.base, c.base.empty() ? workspace::default_wiki_base() : c.base);
    EXPECT_EQ(s.prompt_folder, c.folder);
  }
}

// The wiki settings have one file, read by both readers; the file of earlier builds
// ("wiki-service.json", "base_url") is carried into it on the first read and kept renamed.
class WikiSettingsFile : public td::test::AppDataTest {
 protected:
  WikiSettingsFile() { std::filesystem::create_directories(config()); }
  std::filesystem::path file() const { return config() / "wiki.json"; }
  std::filesystem::path old_file() const { return config() / "wiki-service.json"; }
  std::filesystem::path record() const { return config() / "wiki-service.json.migrated"; }
  std::filesystem::path set_aside() const { return config() / "wiki-service.json.bad"; }
  // The base each reader sees.
  std::pair<std::string, std::string> bases() const {
    // Braced initialisers are evaluated left to right, so wiki_settings() makes the first read in
    // each case and the second reader sees the files as that read left them.
    return {wiki_settings().base, workspace::wiki_service().base_url};
  }
};

TEST_F(WikiSettingsFile, BothReadersReadTheOneFileAndTheOldOneIsCarriedOverOnce) {
  const std::string fallback = workspace::default_wiki_base();
  struct Case {
    const char* name;
    std::optional<std::string> new_text;  // "wiki.json" before the first read
    std::optional<std::string> old_text;  // "wiki-service.json" before the first read
    std::string base;                     // what both readers answer
    // When new_text is set as well, nullopt means that the file must still hold exactly that text.
    std::optional<json> new_after;        // "wiki.json" after the first read (nullopt: absent)
    std::optional<std::string> kept_as;   // where the old file's text is kept afterwards
  } cases[] = {
      {"old only", std::nullopt, R"({"base_url": "https://old.example.org/"})", "https://old.example.org",
       json{{"base", "https://old.example.org/"}}, record().string()},
      {"new only", R"({"base": "https://new.example.org", "prompt_folder": "p"})", std::nullopt,
       "https://new.example.org", json{{"base", "https://new.example.org"}, {"prompt_folder", "p"}}, std::nullopt},
      {"both: the new base wins", R"({"base": "https://new.example.org"})",
       R"({"base_url": "https://old.example.org"})", "https://new.example.org",
       json{{"base", "https://new.example.org"}}, record().string()},
      {"both: the old base fills a new file without one", R"({"prompt_folder": "p"})",
       R"({"base_url": "https://old.example.org"})", "https://old.example.org",
       json{{"base", "https://old.example.org"}, {"prompt_folder", "p"}}, record().string()},
      {"malformed old", std::nullopt, R"({"base_url": "https://old.exa)", fallback, std::nullopt,
       set_aside().string()},
      {"malformed new: never written over, the old file waits", "{not json",
       R"({"base_url": "https://old.example.org"})", fallback, std::nullopt, old_file().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so leftovers of one would change the next. Removing a path that
    // does not exist is no error.
    for (const auto& path : {file(), old_file(), record(), set_aside()}) std::filesystem::remove(path);
    if (c.new_text) td::test::spit(file(), *c.new_text);
    if (c.old_text) td::test::spit(old_file(), *c.old_text);

    EXPECT_EQ(bases(), std::make_pair(c.base, c.base));
    if (c.new_after) {
      EXPECT_EQ(json::parse(td::test::slurp(file())), *c.new_after);
    } else if (c.new_text) {
      // This text cannot be parsed, so it is compared as written.
      EXPECT_EQ(td::test::slurp(file()), *c.new_text);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
    if (c.old_text) {
      ASSERT_TRUE(c.kept_as);
      EXPECT_EQ(td::test::slurp(*c.kept_as), *c.old_text) << "the old file's text is kept";
      // Only the row with the malformed new file leaves the old one in place; in the others it
      // must have been renamed.
      if (*c.kept_as != old_file().string()) {
        EXPECT_FALSE(std::filesystem::exists(old_file()));
      }
    }

    // Read once: a later change to the kept record reaches nobody, and the readers agree again.
    if (std::filesystem::exists(record())) td::test::spit(record(), R"({"base_url": "https://later.example.org"})");
    // For rows without a record this is a plain second read, and it must give the same base: with
    // a malformed new file it is still the default while the old file waits.
    EXPECT_EQ(bases(), std::make_pair(c.base, c.base));
  }
}

}  // namespace
}  // namespace td::ai
