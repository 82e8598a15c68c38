#include "base/process_stores.h"

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/tasks.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

TEST(RelaunchFlag, StartsClearAndStaysSet) {
  EXPECT_FALSE(is_relaunching());
  mark_relaunching();
  EXPECT_TRUE(is_relaunching());
}

TEST(MainWindow, PrefersTdThenMain) {
  EXPECT_EQ(main_window_label({"main", "td-popup-0", "td"}), "td");
  EXPECT_EQ(main_window_label({"td-popup-0", "main"}), "main");
  EXPECT_EQ(main_window_label({"td-popup-0"}), std::nullopt);
  EXPECT_EQ(main_window_label({}), std::nullopt);
}

TEST(SmallAnswers, TbwSpeedAndProfilePicture) {
  EXPECT_EQ(tbw_speed(nlohmann::json::object()).error().answer().dump(),
            R"({"error":"tbw speed control is not available in this build","ok":false})");
  fs::path dir = test::make_temp_dir();
  spit(dir / "empty.png", "");
  spit(dir / "pic.png", "hello");
  EXPECT_EQ(read_profile_picture(dir / "empty.png"), "data:image/png;base64,");
  EXPECT_EQ(read_profile_picture(dir / "pic.png"), "data:image/png;base64,aGVsbG8=");
  EXPECT_TRUE(read_profile_picture(dir / "missing.png").is_null());
  fs::remove_all(dir);
}

TEST(WelcomeChanges, ParsesTheLongPollQuery) {
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(welcome_changes::parse_query("wait=120&since=7"), (P{7, 55}));
  EXPECT_EQ(welcome_changes::parse_query("since=-1"), (P{0, 25}));
  EXPECT_EQ(welcome_changes::parse_query("since=3&since=9"), (P{3, 25}));
  EXPECT_EQ(welcome_changes::parse_query(""), (P{0, 25}));
  EXPECT_EQ(welcome_changes::parse_query("since=+5&wait=3"), (P{5, 3}));
  EXPECT_EQ(welcome_changes::parse_query("since=&wait=+"), (P{0, 25}));
  EXPECT_EQ(welcome_changes::parse_query("since=18446744073709551616"), (P{0, 25}));
  EXPECT_EQ(welcome_changes::parse_query("xsince=4&since=2"), (P{2, 25}));
}

// Waits for the long poll on the shared run time.
uint64_t wait(boost::asio::awaitable<uint64_t> poll) {
  return boost::asio::co_spawn(task_executor(), std::move(poll), boost::asio::use_future).get();
}

// Declared before any test that bumps: a client starting with since 0 is answered at once.
TEST(WelcomeChanges, FirstValueIsOne) {
  EXPECT_EQ(welcome_changes::current(), 1u);
  EXPECT_EQ(wait(welcome_changes::wait_past(0, 25)), 1u);
}

TEST(WelcomeChanges, WaitEndsAtOnceOnABumpOrAtTheTimeout) {
  uint64_t start = welcome_changes::current();
  EXPECT_GE(start, 1u);
  // A value that already differs answers at once, whatever the wait.
  EXPECT_EQ(wait(welcome_changes::wait_past_for(start - 1, std::chrono::hours(1))), start);
  // Nothing changes: the wait runs out and answers the same value.
  EXPECT_EQ(wait(welcome_changes::wait_past_for(start, std::chrono::milliseconds(20))), start);
  // A bump ends every wait with the new value, whether it comes before or during the waits.
  std::vector<std::future<uint64_t>> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(boost::asio::co_spawn(task_executor(), welcome_changes::wait_past_for(start, std::chrono::hours(1)),
                                          boost::asio::use_future));
  }
  welcome_changes::bump();
  for (auto& poll : polls) EXPECT_EQ(poll.get(), start + 1);
  EXPECT_EQ(welcome_changes::current(), start + 1);
}

class GpuPreferenceTest : public test::AppDataTest {};

TEST_F(GpuPreferenceTest, ReadsLeniently) {
  fs::path file = dirs_path("gpu-preference.txt");
  EXPECT_EQ(gpu::preference(), "auto");
  const std::pair<const char*, const char*> cases[] = {
      {" high \n", "high"}, {"low", "low"}, {"HIGH", "auto"}, {"medium", "auto"}, {"", "auto"},
      {"auto", "auto"}};
  for (auto [content, answer] : cases) {
    spit(file, content);
    EXPECT_EQ(gpu::preference(), answer) << content;
  }
}

TEST_F(GpuPreferenceTest, SetsOnlyTheThreeWords) {
  fs::path file = dirs_path("gpu-preference.txt");
  ASSERT_TRUE(gpu::set_preference("low"));
  EXPECT_EQ(slurp(file), "low");
  auto bad = gpu::set_preference("High");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown GPU preference 'High': use auto, high or low");
  EXPECT_EQ(slurp(file), "low");
  ASSERT_TRUE(gpu::set_preference("auto"));
  EXPECT_EQ(slurp(file), "auto");
  EXPECT_TRUE(gpu::adapters().empty());
}

}  // namespace
}  // namespace td::base
