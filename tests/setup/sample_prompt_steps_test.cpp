/*
 * Sends sample prompts through sample_prompt_action to a control server run inside the test
 * process, and checks the step's lines, its events and the request body it posted. The action
 * finds the server by the process's runtime control port, which the fixture points at its harness
 * and puts back afterwards. A scripted route handler records each readable body and answers with a
 * status and text the test sets, so a case is arranged by setting the reply or writing
 * sample-prompts.json before the action runs. The handler's data is static and shared with the
 * test's thread, hence locked on both sides. The last test goes in one layer higher, by a trigger
 * file and a watcher tick.
 */
#include "setup/steps/sample_prompt_steps.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatch_harness.h"
#include "net/http_message.h"
#include "setup/launch/trigger_watcher.h"
#include "setup_fixture.h"
#include "step_lines.h"

namespace td::setup {
namespace {

using json = nlohmann::json;
using testing::lines_of;

// The run-prompt route as the prompt-job machinery will answer it: the test scripts the answer and
// keeps every body it was sent.
struct FakeRunPrompt {
  // Guards the three fields below. They are static because the handler is installed as a plain
  // function with no object to carry them, so they outlive a single test and the fixture's
  // constructor must reset them.
  static inline std::mutex mutex;
  static inline std::vector<json> bodies;
  static inline unsigned status = 200;
  static inline std::string answer;

  // Awaits the request's JSON, keeps it, then answers with whatever the test last scripted. A body
  // that cannot be read goes back as the error and is not recorded, so sent() counts readable
  // requests only.
  static boost::asio::awaitable<control::DispatchResult> handle(control::RouteCall& call) {
    auto body = co_await call.json_body();
    if (!body) co_return std::unexpected(body.error());
    // Taken after the co_await on purpose: a std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another one.
    std::lock_guard lock(mutex);
    bodies.push_back(*body);
    co_return net::Response::json_text(status, answer);
  }
};

// The real control server on a free port named as this process's control port, with the route
// stand-in behind /ai-threads/run-prompt.
class SamplePrompt : public testing::SetupTest {
 protected:
  // Members are initialised in declaration order, so the harness exists before its port is asked
  // for and ports_before_ is saved before use_control_port replaces the ports. Without that order
  // the destructor would restore the test's own port.
  SamplePrompt()
      : harness_(std::make_unique<td::test::DispatchHarness>()),
        appdata_back_("APPDATA", root_.string()),
        log_back_("TD_LOG_PATH", (root_ / "test.log").string()),
        ports_before_(base::get_runtime_ports()) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions contain a return and cannot be
    // used in a constructor.
    EXPECT_TRUE(control::install_route_handler(control::keys::kPostAiThreadsRunPrompt, &FakeRunPrompt::handle)
                    .has_value());
    use_control_port(harness_->port());
    // Clears what an earlier test left in the static fields; the default answer is a confirmed
    // delivery, so a test that scripts nothing takes the success path.
    std::lock_guard lock(FakeRunPrompt::mutex);
    FakeRunPrompt::bodies.clear();
    FakeRunPrompt::status = 200;
    FakeRunPrompt::answer = R"({"ok":true,"delivered_to":["/home/velk/.claude/projects/p/s.jsonl"],"tid":"g0t2"})";
  }
  // Ports and route are undone in the body, while the harness still lives; as the first member
  // declared it is destroyed last.
  ~SamplePrompt() override {
    base::set_runtime_ports(ports_before_);
    (void)control::install_route_handler(control::keys::kPostAiThreadsRunPrompt, nullptr);
  }

  // Starts from the saved ports each time, so a second call, as in the unanswered-port test,
  // changes the control port and nothing else.
  void use_control_port(std::uint16_t port) {
    base::PortConfig ports = ports_before_;
    ports.control = port;
    base::set_runtime_ports(ports);
  }
  // Status and text change under one lock, so the handler cannot pair a new status with an old
  // answer.
  void reply(unsigned status, std::string answer) {
    std::lock_guard lock(FakeRunPrompt::mutex);
    FakeRunPrompt::status = status;
    FakeRunPrompt::answer = std::move(answer);
  }
  // Hands out a copy made under the lock, which the caller can read while the handler goes on
  // recording.
  std::vector<json> sent() {
    std::lock_guard lock(FakeRunPrompt::mutex);
    return FakeRunPrompt::bodies;
  }
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> out;
    for (const auto& call : emitted("sample-debug")) out.push_back(call.payload.at("line").get<std::string>());
    return out;
  }
  static std::string builtin_prompt(std::string_view id) {
    for (const auto& row : builtin_samples()) {
      if (row.id == id) return std::string(row.prompt);
    }
    // An id outside the table gives an empty text, not a failure.
    return {};
  }

  std::unique_ptr<td::test::DispatchHarness> harness_;
  td::test::ScopedEnv appdata_back_;
  td::test::ScopedEnv log_back_;
  base::PortConfig ports_before_;
};

// Keeps the table's rules: 14 rows, no id twice, and inclusive length bounds on label and prompt.
// A new sample needs the count here raised.
TEST(SampleTable, FourteenDistinctSamplesWithinTheirBounds) {
  const auto rows = builtin_samples();
  ASSERT_EQ(rows.size(), 14u);
  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(ids.insert(row.id).second);
    // Fatal, since substr(7) below skips the seven characters of "thread-" and would throw on a
    // shorter id. The rest may hold lower-case letters and hyphens, so "thread-tour" passes and
    // "thread-2" would not.
    ASSERT_TRUE(row.id.starts_with("thread-"));
    for (char c : row.id.substr(7)) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-');
    EXPECT_GE(base::utf8_length(row.label), 3u);
    EXPECT_LE(base::utf8_length(row.label), 18u);
    EXPECT_GE(base::utf8_length(row.prompt), 103u);
    EXPECT_LE(base::utf8_length(row.prompt), 1821u);
  }
}

TEST_F(SamplePrompt, ADeliveredSampleSucceedsWithItsTitleAndEvents) {
  const StepResult result = sample_prompt_action(base::system_clock(), app_, "thread-tour");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(lines_of(*result), (std::vector<std::string>{
                                   "Opening the 'Grand tour' background AI thread, verifying ready → typed → submitted.",
                                   "  delivering via /ai-threads/run-prompt (new thread, disk-verified)...",
                                   "  ✓ delivered to a real transcript (tid=g0t2, delivered_to confirms the session "
                                   "received it).",
                                   "  ✓ 'Grand tour' thread created and the prompt submitted (VERIFIED, a real tab "
                                   "exists).",
                               }));
  ASSERT_EQ(sent().size(), 1u);
  // Compared as JSON values, so the key order does not matter, but an extra or absent key fails
  // the test.
  EXPECT_EQ(sent()[0], json({{"new", true}, {"prompt", builtin_prompt("thread-tour")}, {"submit", true},
                             {"name", "Grand tour"}}));
  const auto progress = emitted("sample-progress");
  // The whole delivery gives a single progress event, already at step 5 of 5 and 100 percent.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload, json({{"step", 5}, {"total", 5},
                                       {"text", "Sample prompt sent: a new AI thread is running it."},
                                       {"percent", 100}, {"label", "Grand tour"}, {"done", true}, {"ok", true}}));
  const auto debug = debug_lines();
  const std::string done = "DONE ok=true Sample prompt sent: a new AI thread is running it.";
  // The closing line must appear exactly once among the debug lines, wherever it falls; the
  // opening line must be the first and carry the id in brackets.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), done), 1);
  EXPECT_EQ(debug.front(),
            "[thread-tour] Opening the 'Grand tour' background AI thread, verifying ready → typed → submitted.");
}

// A record's prompt replaces the built-in one only if it has more than white space: "  \n" and a
// record without a prompt both send the built-in text. An id known from the file alone is sent
// too, under the title "unknown".
TEST_F(SamplePrompt, ThePromptFilesChooseWhatIsSent) {
  const struct {
    std::string name;
    std::string local_file;
    std::string id;
    std::string prompt;  // "" : the built-in one
    std::string title;
  } cases[] = {
      {"override", R"([{"id":"thread-tour","prompt":"Say hello."}])", "thread-tour", "Say hello.", "Grand tour"},
      {"blank override", R"([{"id":"thread-tour","prompt":"  \n"}])", "thread-tour", "", "Grand tour"},
      {"override without prompt", R"([{"id":"thread-tour","label":"x"}])", "thread-tour", "", "Grand tour"},
      {"id outside the table", R"([{"id":"thread-extra","prompt":"Count the files."}])", "thread-extra",
       "Count the files.", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("sample-prompts.json", c.local_file);
    // Bodies pile up over the cases, so each case compares with the count before it.
    const std::size_t before = sent().size();
    EXPECT_TRUE(sample_prompt_action(base::system_clock(), app_, c.id).has_value());
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back()["prompt"], c.prompt.empty() ? builtin_prompt(c.id) : c.prompt);
    EXPECT_EQ(sent().back()["name"], c.title);
  }
}

// Success needs both a JSON true in ok and a delivered_to that is not empty. The text "x" counts
// as delivered, while [] and {} do not, and the text "true" is not ok. The reason quotes the
// answer's error if there is one, otherwise the stock sentence.
TEST_F(SamplePrompt, AnAnswerThatConfirmsNoDeliveryFailsTheSample) {
  const struct {
    std::string name;
    unsigned status;
    std::string answer;
    bool ok;
    std::string reason_line;  // the line before the last (a prefix)
  } cases[] = {
      {"delivered_to empty", 200, R"({"ok":true,"delivered_to":[],"tid":"g0t1"})", false,
       "  ✗ run-prompt did not confirm delivery (ok=true, delivered=false): no session gained the prompt text"},
      {"delivered_to a text, no tid", 200, R"({"ok":true,"delivered_to":"x"})", true,
       "  ✓ delivered to a real transcript (tid=, delivered_to confirms the session received it)."},
      {"delivered_to empty object", 200, R"({"ok":true,"delivered_to":{},"error":"tab closed"})", false,
       "  ✗ run-prompt did not confirm delivery (ok=true, delivered=false): tab closed"},
      {"ok as text", 200, R"({"ok":"true","delivered_to":["s"]})", false,
       "  ✗ run-prompt did not confirm delivery (ok=false, delivered=true): no session gained the prompt text"},
      {"HTTP 500", 500, R"({"ok":false,"error":"Claude is not signed in"})", false,
       "  ✗ run-prompt did not confirm delivery (ok=false, delivered=false): Claude is not signed in"},
      {"not JSON", 502, "<html>bad gateway</html>", false, "  ✗ run-prompt returned unreadable JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t progress_before = emitted("sample-progress").size();
    reply(c.status, c.answer);
    const StepResult result = sample_prompt_action(base::system_clock(), app_, "thread-wiki");
    ASSERT_EQ(result.has_value(), c.ok);
    // Lines are read the same way from a success or a failure, since both carry the step's text.
    const auto lines = lines_of(result ? *result : result.error());
    ASSERT_GE(lines.size(), 2u);
    // The reason is the line before the last in both outcomes. Only a prefix is compared, because
    // the JSON parser's own message follows in the unreadable case.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(c.reason_line)) << lines[lines.size() - 2];
    if (!c.ok) {
      EXPECT_EQ(lines.back(),
                "  ✗ 'Wiki notes' thread did NOT run: NO conversation/tab was created (Claude not ready, or the tab "
                "never became ready). HALTING; this step is a gate, not a flourish.");
    }
    // A failed sample also ends with exactly one progress event, with ok false and a text that
    // points to the log.
    const auto progress = emitted("sample-progress");
    ASSERT_EQ(progress.size(), progress_before + 1);
    EXPECT_EQ(progress.back().payload["ok"], c.ok);
    EXPECT_EQ(progress.back().payload["text"], c.ok ? "Sample prompt sent: a new AI thread is running it."
                                                : "That thread didn't start. See the setup log for the reason.");
  }
}

TEST_F(SamplePrompt, AControlApiThatDoesNotAnswerFailsTheSample) {
  use_control_port(1);  // nothing listens there
  const StepResult result = sample_prompt_action(base::system_clock(), app_, "thread-wiki");
  ASSERT_FALSE(result.has_value());
  const auto lines = lines_of(result.error());
  ASSERT_GE(lines.size(), 2u);
  // A prefix again, as the connection error's wording comes from below this code.
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("  ✗ run-prompt call failed: ")) << result.error();
  EXPECT_EQ(emitted("sample-progress").size(), 1u);
}

TEST_F(SamplePrompt, AnIdWithNothingToSayIsRefusedBeforeAnyRequest) {
  // The order counts: a non-empty text is written to the file and stays there, so the pass without
  // a file has to come first.
  for (const std::string local : {"", R"([{"id":"thread-nope","prompt":" "}])"}) {
    SCOPED_TRACE(local);
    if (!local.empty()) write("sample-prompts.json", local);
    const StepResult result = sample_prompt_action(base::system_clock(), app_, "thread-nope");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(lines_of(result.error()),
              (std::vector<std::string>{
                  "INTERNAL: sample prompt id 'thread-nope' has no prompt body: it is not compiled into "
                  "setup_steps_wsl and sample-prompts.json does not supply one. Add a `prompt` field to its record.",
                  "  ✗ Refusing to run: there is nothing to say. Add a `prompt` to this id's record in "
                  "sample-prompts.json (no rebuild needed), or compile a body for it."}));
  }
  // Refusal comes before both the request and the progress event, unlike a failed delivery, which
  // does emit one.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(emitted("sample-progress").empty());
}

TEST_F(SamplePrompt, ASamplePromptTriggerForAnUnknownIdIsRefusedWithoutARequest) {
  // The table holds no ordinary steps, only the sample body, so the trigger's thread id can be
  // served by nothing else.
  const StepTable steps = std::make_shared<const StepBodies>(
      StepBodies{.steps = {}, .sample_prompt = blocking_body([](const shell::AppHandle& app, const std::string& id) {
                   return sample_prompt_action(base::system_clock(), app, id);
                 })});
  write("setup-trigger-backend.json", json{{"action", "sample_prompt"}, {"step_id", "thread-nope"}}.dump());
  TriggerWatcherState state;
  TriggerOptions timing;
  timing.tick = std::chrono::milliseconds(10);
  // get() blocks until the tick has ended, so the log is complete when it is read below.
  boost::asio::co_spawn(base::task_executor(), trigger_tick(app_, state, timing, {.clock = base::system_clock(), .cascade = {}, .steps = steps}), boost::asio::use_future).get();
  // The log entry quotes the last line of the two-line error. The three spaces after "failed:" are
  // one separator and the line's own indent of two.
  EXPECT_NE(log_text().find("[sample-prompt] 'thread-nope' failed:   ✗ Refusing to run: there is nothing to say."),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(emitted("sample-progress").empty());
}

}  // namespace
}  // namespace td::setup
