/*
 * Pins down what the user cache may hold and who may read it. A profile is reduced to a few scalar
 * fields from one chosen object, and the cache is written and read in that form. Scrubbing at
 * start repairs a cache that holds more or is open to others, and leaves a good one alone. The
 * cache tests judge each call by file content, permission bits and log text.
 */
#include "base/user_cache.h"

#include <sys/stat.h>

#include "base/appdata_fixture.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::slurp;
using test::spit;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(MinimalUserProfile, KeepsOnlyTheSevenScalarFieldsOfTheChosenSource) {
  struct Case {
    const char* name;
    json profile;
    json minimal;
  };
  // A user object is the first choice, then a data object, but a user that is not an object
  // selects the whole profile even when data is one. Within the source, null, array and object
  // values are dropped, while a number such as 1.5 is kept unchanged.
  const Case cases[] = {
      {"user object",
       {{"user", {{"id", 7}, {"email", "a@b"}, {"token", "secret"}, {"avatar_url", nullptr}}}},
       {{"email", "a@b"}, {"id", 7}}},
      {"user is text: the whole profile, data ignored",
       {{"user", "x"}, {"name", "top"}, {"data", {{"name", "inner"}}}},
       {{"name", "top"}}},
      {"data object",
       {{"data", {{"is_admin", true}, {"display_name", "D"}, {"roles", {"a"}}}}, {"name", "top"}},
       {{"display_name", "D"}, {"is_admin", true}}},
      {"whole profile", {{"formatted_name", "F"}, {"name", {{"first", "x"}}}, {"id", 1.5}},
       {{"formatted_name", "F"}, {"id", 1.5}}},
      {"not an object", json::array({1, 2}), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minimal_user_profile(c.profile), c.minimal);
  }
}

class UserCacheTest : public test::AppDataTest {
 protected:
  fs::path cache() { return user_cache_path(); }
};

TEST_F(UserCacheTest, WritesTheMinimalFormOwnerOnlyAndReadsItBack) {
  EXPECT_EQ(read_user_cache(), std::nullopt);
  spit(config() / "tessaren-user-cache.json.tmp", "left over");  // does not block the write
  write_user_cache({{"user", {{"name", "Ann"}, {"id", "u1"}, {"token", "t"}}}});
  // The exact text also fixes the key order: nlohmann::json sorts keys, so id comes before name
  // although the profile gave name first.
  EXPECT_EQ(slurp(cache()), R"({"id":"u1","name":"Ann"})");
  EXPECT_EQ(mode_of(cache()), 0600u);
  EXPECT_FALSE(fs::exists(config() / "tessaren-user-cache.json.tmp"));  // renamed onto the cache
  EXPECT_EQ(read_user_cache(), (json{{"id", "u1"}, {"name", "Ann"}}));

  // An older, whole profile is read in its minimal form.
  spit(cache(), R"({"id":"u1","token":"t","email":"e"})");
  EXPECT_EQ(read_user_cache(), (json{{"email", "e"}, {"id", "u1"}}));
  spit(cache(), "not json");
  EXPECT_EQ(read_user_cache(), std::nullopt);
}

// Either reason alone triggers a rewrite: extra content at mode 0600, or minimal content at 0644.
// Only the second adds "now owner-only" to the log line. The count is of fields kept, so id plus
// token gives 1.
TEST_F(UserCacheTest, ScrubAtStartRewritesOldOrOpenCachesOnce) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::optional<std::string> after;  // nullopt: left as it was
    const char* line;                  // expected log line, or nullptr for none
  };
  const Case cases[] = {
      {"minimal and private", R"({"id":"1","name":"n"})", 0600, std::nullopt, nullptr},
      {"empty object", "{}", 0600, std::nullopt, nullptr},
      {"minimal but readable by others", R"({"id":"1","name":"n"})", 0644,
       R"({"id":"1","name":"n"})",
       "[auth] user cache rewritten to its minimal form (2 fields kept, now owner-only): an older "
       "version kept the whole profile there"},
      {"whole profile", R"({"id":"1","token":"t"})", 0600, R"({"id":"1"})",
       "[auth] user cache rewritten to its minimal form (1 fields kept): an older version kept "
       "the whole profile there"},
      {"array", "[1]", 0600, "{}",
       "[auth] user cache rewritten to its minimal form (0 fields kept): an older version kept the "
       "whole profile there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    fs::remove(cache());
    spit(cache(), c.content);
    ::chmod(cache().c_str(), c.mode);
    scrub_user_cache_at_start();
    EXPECT_EQ(slurp(cache()), c.after.value_or(c.content));
    if (c.line) {
      EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
      EXPECT_EQ(mode_of(cache()), 0600u);
      // The next start finds nothing to do.
      clear_log();
      scrub_user_cache_at_start();
      // Silence is proved by there being no log file at all, so clear_log has to remove the file,
      // not just empty it.
      EXPECT_FALSE(fs::exists(root_ / "test.log"));
    } else {
      EXPECT_FALSE(fs::exists(root_ / "test.log")) << log_text();
      EXPECT_EQ(mode_of(cache()), c.mode);
    }
  }
}

// Text that does not parse leaves nothing to reduce, so the file goes; valid JSON of the wrong
// type, like [1] above, becomes {} instead.
TEST_F(UserCacheTest, ScrubDeletesACacheThatIsNotJsonAndIgnoresAMissingOne) {
  scrub_user_cache_at_start();
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(root_ / "test.log"));
  spit(cache(), "{broken");
  scrub_user_cache_at_start();
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_NE(log_text().find("[auth] unreadable user cache deleted"), std::string::npos);
}

}  // namespace
}  // namespace td::base
