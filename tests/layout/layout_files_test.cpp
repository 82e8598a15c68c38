// The saved layout: its file name from the user cache or the owner and repository, the debounced
// save (with a short delay put in), and the restore that never overwrites a published layout.

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/layout_files.h"
#include "core/layout/state/live_state.h"

namespace td::layout {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Exercises naming, saving and restoring of the saved layout inside the config folder that the
// fixture supplies. Tests put a live document in place through publish, which takes the exclusive
// lock, and read it back through live, which takes the shared one; the functions under test work
// on the same workspace_state(). A broadcast only schedules a save, so a test has to wait for the
// spawned tasks before it looks at the file. Restore tests write the file themselves and then look
// at the live document and the log.
class LayoutFiles : public test::AppDataTest {
 protected:
  void write_user_cache(const std::string& text) {
    fs::create_directories(config());
    test::spit(config() / "tessaren-user-cache.json", text);
  }
  fs::path layouts() const { return config() / "layouts"; }
  void publish(json doc) {
    std::unique_lock lock(workspace_state().lock);
    workspace_state().layout = std::move(doc);
  }
  // Returns a copy made while the lock is held, so callers can index into it after the lock is
  // gone.
  json live() {
    std::shared_lock lock(workspace_state().lock);
    return workspace_state().layout;
  }
};

TEST_F(LayoutFiles, FileNamesComeFromTheUserElseTheWorkspaceAndAreSanitised) {
  // Replacement goes by character, not by byte: the two bytes of é give one underscore, so the
  // five characters u, slash, 7, space and é end as "u_7__".
  EXPECT_EQ(sanitize_file_part("u/7 \xc3\xa9"), "u_7__");
  EXPECT_EQ(sanitize_file_part("a.b-c_D9"), "a.b-c_D9");
  // Dots are kept, but both kinds of slash become underscores, so the result is a single path
  // component.
  EXPECT_EQ(sanitize_file_part("../x\\y"), ".._x_y");

  EXPECT_FALSE(layout_file_path("", ""));
  EXPECT_EQ(layout_file_path("acme", "my repo"), layouts() / "acme__my_repo.json");
  const struct {
    const char* cache;
    // nullopt means the cache yields no user id and the name falls back to owner and repository. A
    // "user" key that is null still hides the top-level "id"; an empty or numeric id does not
    // count.
    std::optional<std::string> file;
  } cases[] = {
      {R"({"user": {"id": "u/7 é"}})", "user-u_7__.json"},
      {R"({"data": {"id": "abc"}})", "user-abc.json"},
      {R"({"id": "abc"})", "user-abc.json"},
      {R"({"user": null, "id": "abc"})", std::nullopt},
      {R"({"id": ""})", std::nullopt},
      {R"({"id": 42})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_user_cache(c.cache);
    const auto path = layout_file_path("acme", "site");
    ASSERT_TRUE(path) << c.cache;
    EXPECT_EQ(*path, layouts() / c.file.value_or("acme__site.json")) << c.cache;
  }
  // Without APPDATA there is no user id, whatever the working folder holds.
  test::ScopedEnv no_appdata("APPDATA", std::nullopt);
  EXPECT_FALSE(layout_user_id());
}

TEST_F(LayoutFiles, ABurstOfChangesIsSavedOnceAfterTheLastPrettyAndWithoutRevision) {
  // The ten pauses of 20 ms add up to about 200 ms, less than this delay, so the file must still
  // be absent at each check in the loop.
  constexpr auto kSaveDelay = 300ms;
  extract_owner_repo("/api/workspaces/editor/acme/site/current");
  const fs::path file = layouts() / "acme__site.json";
  for (int i = 0; i < 10; ++i) {
    publish({{"root", {{"type", "leaf"}, {"id", "p"}, {"n", i}}}, {"focusedPanelId", "p"}});
    broadcast_workspace_updated(kSaveDelay);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(file)) << "saved during the burst, after change " << i;
  }
  ASSERT_TRUE(base::wait_for_spawned_tasks(10s));
  ASSERT_TRUE(fs::exists(file));
  struct stat first{};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  // Compares the text itself, which pins the two-space indent as well as the content; n is 9
  // because only the last of the ten documents is written.
  EXPECT_EQ(test::slurp(file), json({{"root", {{"type", "leaf"}, {"id", "p"}, {"n", 9}}}, {"focusedPanelId", "p"}}).dump(2));
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  struct stat folder{};
  ASSERT_EQ(::stat(layouts().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(layouts() / "acme__site.json.part"));

  // One more change replaces the file (a new one through the rename).
  publish({{"root", nullptr}});
  broadcast_workspace_updated(kSaveDelay);
  ASSERT_TRUE(base::wait_for_spawned_tasks(10s));
  struct stat second{};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_NE(second.st_ino, first.st_ino);
  EXPECT_EQ(json::parse(test::slurp(file)), json({{"root", nullptr}}));

  // A live document that is not an object is never saved.
  publish(nullptr);
  // Called directly, without the delay; the file must keep what the previous save wrote.
  save_layout_now();
  EXPECT_EQ(json::parse(test::slurp(file)), json({{"root", nullptr}}));
}

TEST_F(LayoutFiles, RestoreNormalisesTheSavedTreeAndNeverReplacesALiveLayout) {
  fs::create_directories(layouts());
  test::spit(layouts() / "acme__site.json",
             R"({"root": {"type": "split", "children": [{"type": "leaf", "id": "a"}, {"type": "leaf", "id": "b"}]}})");
  restore_layout_if_empty("acme", "site");
  EXPECT_EQ(live()["root"]["first"]["id"], "a");
  EXPECT_EQ(live()["root"]["second"]["id"], "b");
  // A restore leaves the revision at its starting value.
  EXPECT_EQ(workspace_rev(), 1u);
  EXPECT_NE(log_text().find("[workspace] restored saved layout for acme/site from " +
                            (layouts() / "acme__site.json").string()),
            std::string::npos);

  // The new file holds a single leaf, so if it replaced the live split, root.first would no longer
  // exist.
  test::spit(layouts() / "acme__site.json", R"({"root": {"type": "leaf", "id": "other"}})");
  restore_layout_if_empty("acme", "site");
  EXPECT_EQ(live()["root"]["first"]["id"], "a");
}

TEST_F(LayoutFiles, FilesThatAreNoLayoutAreIgnoredAndLeftAlone) {
  fs::create_directories(layouts());
  // The bracket text is well-formed JSON, but its 200 levels exceed the 128 that parse_layout_json
  // accepts.
  for (const std::string& text : std::vector<std::string>{"[1, 2]", "{not json", std::string(200, '[') + std::string(200, ']'), "\"text\""}) {
    test::spit(layouts() / "acme__site.json", text);
    clear_log();
    restore_layout_if_empty("acme", "site");
    EXPECT_TRUE(live().is_null()) << text;
    EXPECT_EQ(test::slurp(layouts() / "acme__site.json"), text);
    EXPECT_EQ(log_text(), "") << text;
  }
  restore_layout_if_empty("", "");  // no user, no owner: no file at all
  EXPECT_TRUE(live().is_null());
}

}  // namespace
}  // namespace td::layout
