// The frame bus in a real web view: a top page on 127.0.0.1 with a script-written same-origin
// child and a cross-origin child on localhost (needs a display; the test script runs xvfb-run).

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/installed_frame_bus.h"
#include "control/dispatch_harness.h"
#include "shell/app_shell.h"
#include "support/requirement.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/eval_routes.h"
#include "webview/eval/frame_eval.h"
#include "webview/window/main_webview.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

using test::run_async;

const std::map<std::string, std::string> kPages = {
    {"/top.html",
     "<!doctype html><html><head><title>top page</title></head><body><h1 id=t>top</h1>"
     "<iframe id=x src=\"http://localhost:{port}/child.html\"></iframe><iframe id=w></iframe>"
     "<script>var d=document.getElementById('w').contentDocument;d.open();"
     "d.write('<!doctype html><html><body><p id=w>written</p></body></html>');d.close();"
     "window.pageSecret=41;</script></body></html>"},
    {"/child.html", "<!doctype html><html><head><title>cross child</title></head><body>child</body></html>"},
    {"/covering.html",
     "<!doctype html><html><head><title>covering</title></head><body><p id=covering>covering</p>"
     "<iframe id=f srcdoc=\"<p id=c>covered</p>\"></iframe></body></html>"},
};

class FrameBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::start_shell()) return;
    server_ = new test::PageServer(kPages);
    shell::WindowOptions options;
    options.label = "td";
    options.url = fmt::format("http://127.0.0.1:{}/top.html", server_->port());
    options.visible = true;
    auto window = shell::Shell::instance().create_window(options);
    ASSERT_TRUE(window) << window.error();
    window_ = new std::shared_ptr<shell::Window>(*window);
    ASSERT_TRUE(test::pump_until(at_top)) << "the three frames never came up on the frame bus";
    // The agents of the documents replaced while the page loaded fall silent. The bus's clock
    // moves past their lifetime at once; the three live frames poll again and are heard anew.
    test::frame_bus_host().advance_clock(test::frame_bus_host().options().live + std::chrono::milliseconds(500));
    ASSERT_TRUE(test::pump_until(at_top)) << "the three frames did not come back on the frame bus";
  }

  // The top page is back once each of its three frames answers with its own agent. Three answers
  // alone are not enough: until the cross-origin child has loaded, its parent's agent answers for
  // the blank document it starts as, and an evaluation that then looks for the child finds none.
  static bool at_top() {
    const auto answers = all(kWhich);
    const auto has = [&](std::string_view which, std::string_view path) {
      return std::ranges::any_of(answers, [&](const FrameEval& a) { return a.value == which && a.url.ends_with(path); });
    };
    return answers.size() == 3 && has("top", "/top.html") && has("written", "/top.html") && has("cross", "/child.html");
  }

  // The next suite of the same process opens a window of the same label.
  static void TearDownTestSuite() {
    if (window_) (*window_)->destroy();
    delete window_;
    window_ = nullptr;
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static std::vector<FrameEval> all(const std::string& script) {
    auto answers = run_async(frame_bus_eval_all(test::host_frame_bus(), script, {}, 5));
    std::ranges::sort(answers, {}, &FrameEval::url);
    return answers;
  }

  // Which fixture frame answered: "top", "written" or "cross".
  static constexpr const char* kWhich =
      "(document.getElementById('t') ? 'top' : document.getElementById('w') ? 'written' : 'cross')";

  static FrameEval frame(std::string_view which) {
    const auto answers = all(kWhich);
    auto it = std::ranges::find_if(answers, [&](const FrameEval& a) { return a.value == which; });
    EXPECT_NE(it, answers.end()) << which;
    return it == answers.end() ? FrameEval{} : *it;
  }

  static std::expected<EvalOutcome, std::string> in_target(std::string target, std::string script,
                                                          std::optional<std::string> filter = std::nullopt,
                                                          std::optional<std::size_t> index = std::nullopt,
                                                          std::optional<std::string> pick = std::nullopt) {
    return run_async(frame_bus_eval_in_target(test::host_frame_bus(), base::PortConfig::defaults(), std::move(target), std::move(filter), index,
                                              std::move(pick), std::move(script)));
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(FrameBusTest, EveryFrameAnswersOnceWithItsOwnIdentity) {
  EXPECT_TRUE(test::wait_for_log("[framebus] linux frame bus ready (isolated world 'tessaren-framebus')"));
  const auto answers = all(std::string(kWhich) + " + '|' + document.title");
  ASSERT_EQ(answers.size(), 3u);
  std::map<std::string, FrameEval> by_frame;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_FALSE(a.json);
    EXPECT_GE(a.ctx, 1);
    by_frame[a.value.substr(0, a.value.find('|'))] = a;
  }
  ASSERT_EQ(by_frame.size(), 3u);
  const std::string top_url = fmt::format("http://127.0.0.1:{}/top.html", server_->port());
  EXPECT_EQ(by_frame["top"].value, "top|top page");
  EXPECT_EQ(by_frame["top"].url, top_url);
  EXPECT_EQ(by_frame["top"].origin, fmt::format("http://127.0.0.1:{}", server_->port()));
  EXPECT_EQ(by_frame["cross"].value, "cross|cross child");
  EXPECT_EQ(by_frame["cross"].origin, fmt::format("http://localhost:{}", server_->port()));
  // A script-written child keeps the writer's address.
  EXPECT_EQ(by_frame["written"].url, top_url);
  EXPECT_EQ(by_frame["written"].origin, by_frame["top"].origin);
  // Answers for listed frames only.
  const auto one = run_async(frame_bus_eval_all(test::host_frame_bus(), "document.getElementById('w').textContent", {by_frame["written"].ctx}, 5));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value, "written");
}

TEST_F(FrameBusTest, ResultsCarryTheirKindAndErrorsTheirText) {
  struct Case {
    std::string script;
    bool ok;
    bool json;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"'plain text'", true, false, "plain text"},
      {"({a: 1, b: [true]})", true, true, R"({"a":1,"b":[true]})"},
      {"undefined", true, false, ""},
      {"Promise.resolve(7)", true, true, "7"},
      {"throw new Error('boom')", false, false, "boom"},
      {"Promise.reject(new Error('nope'))", false, false, "nope"},
      {"new Promise(() => {})", false, false, "the script's promise did not settle within 1s"},
  };
  const auto top = frame("top").ctx;
  for (const auto& c : cases) {
    const auto answers = run_async(frame_bus_eval_all(test::host_frame_bus(), c.script, {top}, 10));
    ASSERT_EQ(answers.size(), 1u) << c.script;
    EXPECT_EQ(answers[0].ok, c.ok) << c.script;
    EXPECT_EQ(answers[0].json, c.json) << c.script;
    EXPECT_EQ(answers[0].value, c.value) << c.script;
    EXPECT_EQ(answers[0].ctx, top);
  }
}

TEST_F(FrameBusTest, ThePageWorldCannotSeeTheAgentAndTheAgentSeesOnlyTheDom) {
  std::optional<shell::EvalResult> seen;
  (*window_)->eval(
      "typeof window.__tessarenFrameBusAgent + ',' + typeof (window.webkit && window.webkit.messageHandlers && "
      "window.webkit.messageHandlers.tessarenFrameBus) + ',' + document.documentElement.hasAttribute('data-tfb')",
      [&](shell::EvalResult r) { seen = std::move(r); });
  ASSERT_TRUE(test::pump_until([&] { return seen.has_value(); }));
  ASSERT_TRUE(seen->has_value()) << seen->error();
  EXPECT_EQ(**seen, "undefined,undefined,true");
  const auto top = frame("top").ctx;
  const auto answers = run_async(frame_bus_eval_all(test::host_frame_bus(), "typeof window.pageSecret + ',' + document.getElementById('t').textContent", {top}, 5));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "undefined,top");
}

TEST_F(FrameBusTest, OneTargetIsChosenByNameIdFilterIndexOrPick) {
  const auto top = frame("top");
  const auto cross = frame("cross");

  auto by_text = in_target("child.html", "document.title");
  ASSERT_TRUE(by_text) << by_text.error();
  EXPECT_EQ(by_text->value, "cross child");
  EXPECT_EQ(by_text->ctx, cross.ctx);
  EXPECT_EQ(by_text->frame, cross.url);

  auto by_id = in_target(std::to_string(top.ctx), "({title: document.title})");
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(by_id->value, (nlohmann::json{{"title", "top page"}}));

  // The host matches the top page and the written child (same URL): the lower id ranks first.
  const std::string host = fmt::format("127.0.0.1:{}", server_->port());
  auto ranked = in_target(host, "'{\"k\":1}'");
  ASSERT_TRUE(ranked) << ranked.error();
  const auto written = frame("written");
  EXPECT_EQ(ranked->ctx, std::min(top.ctx, written.ctx));
  EXPECT_EQ(ranked->value, "{\"k\":1}");  // a string holding JSON stays a string
  ASSERT_EQ(ranked->candidates.size(), 2u);
  EXPECT_EQ(ranked->candidates[0], candidate_label(std::min(top.ctx, written.ctx), top.url));

  auto second = in_target(host, kWhich, std::nullopt, 1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ctx, std::max(top.ctx, written.ctx));

  // Two frames pick: the better-ranked one is chosen though it answers the pick later.
  const bool top_first = top.ctx < written.ctx;
  const std::string slow_first = fmt::format(
      "new Promise(function(r){{setTimeout(function(){{r('yes')}}, document.getElementById('{}') ? 400 : 0)}})",
      top_first ? "t" : "w");
  auto both_pick = in_target(host, kWhich, std::nullopt, std::nullopt, slow_first);
  ASSERT_TRUE(both_pick) << both_pick.error();
  EXPECT_EQ(both_pick->ctx, std::min(top.ctx, written.ctx));

  auto picked = in_target("", "document.title", std::nullopt, std::nullopt,
                          "document.title === 'cross child' ? 'yes' : 'false'");
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->ctx, cross.ctx);

  auto filtered = in_target("", "document.title", std::string("localhost:"));
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(filtered->ctx, cross.ctx);
}

TEST_F(FrameBusTest, TargetFailuresHaveTheirExactTexts) {
  const auto cross = frame("cross");
  auto missing = in_target("no-such-frame", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "frame/context not found (target=no-such-frame); candidates: [] (linux frame bus, 3 frames live)");

  auto past_end = in_target("child.html", "1", std::nullopt, 1);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error(), fmt::format("frame/context not found (target=child.html); candidates: [\"{}\"] (linux "
                                          "frame bus, 3 frames live)",
                                          candidate_label(cross.ctx, cross.url)));

  auto thrown = in_target("child.html", "throw new Error('broken here')");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), fmt::format("eval error in frame {}: broken here", cross.ctx));

  auto unsettled = in_target("child.html", "new Promise(() => {})");
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(unsettled.error(),
            fmt::format("eval error in frame {}: the script's promise did not settle within 1s", cross.ctx));
}

TEST_F(FrameBusTest, ContextOperationsSortAndCollect) {
  const auto answers = all("1");
  std::vector<std::int64_t> ids;
  for (const auto& a : answers) ids.push_back(a.ctx);
  std::ranges::sort(ids, std::greater<>());
  // Only editor frames count for these; none of the fixture's frames is the editor.
  const FrameBus bus = test::installed_frame_bus();
  EXPECT_TRUE(run_async(cdp_eval_in_contexts(bus, "1", ids)).empty());
  EXPECT_TRUE(run_async(cdp_eval_collect_all(bus, GateContext{}, "1")).empty());
  const auto capture =
      run_async(cdp_eval_across_contexts_capture(bus, GateContext{}, "1", [](const std::string&) { return true; }));
  EXPECT_FALSE(capture.found);
  EXPECT_FALSE(capture.sample);

  auto demo = run_async(demo_eval(bus, base::PortConfig::defaults(), std::to_string(ids.back()), std::nullopt, "40 + 2"));
  ASSERT_TRUE(demo) << demo.error();
  EXPECT_EQ(demo->value, 42);
  EXPECT_EQ(demo->frame, "ctx=" + std::to_string(ids.back()));
}

TEST_F(FrameBusTest, MainWebViewIsRecordedOnceAndSnapshots) {
  ASSERT_TRUE(main_webview());
  EXPECT_EQ(main_webview()->label(), "td");
  auto png = run_async(snapshot_main_webview(std::chrono::seconds(30)));
  ASSERT_TRUE(png) << png.error();
  EXPECT_TRUE(png->starts_with("iVBORw0KGgo")) << png->substr(0, 20);  // the PNG signature in base64
}

TEST_F(FrameBusTest, PermissionsGoOnlyToOurPagesAndTheEditor) {
  // A page of another origin asking for notifications is refused, and the refusal is logged.
  const auto top = frame("top").ctx;
  const auto asked = run_async(frame_bus_eval_all(test::host_frame_bus(),
      "navigator.geolocation.getCurrentPosition(function(){}, function(){}), 'asked'", {top}, 5));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].value, "asked");
  const std::string refusal = fmt::format("[webkit] permission request denied for http://127.0.0.1:{}", server_->port());
  EXPECT_TRUE(test::pump_until([&] { return test::log_text().find(refusal) != std::string::npos; },
                               std::chrono::seconds(20)));
  // The editor's port as its front holds it: both loopback families, this process's.
  test::OwnLoopbackPort editor;
  const std::uint16_t e = editor.port();
  ASSERT_NE(e, 0);
  EXPECT_TRUE(permission_allowed("tessaren-app://localhost/index.html", e));
  EXPECT_TRUE(permission_allowed(fmt::format("http://127.0.0.1:{}/?folder=/home", e), e));
  EXPECT_TRUE(permission_allowed(fmt::format("http://localhost:{}/", e), e));
  EXPECT_FALSE(permission_allowed(fmt::format("http://127.0.0.1:{}/", e + 1), e));
  EXPECT_FALSE(permission_allowed(fmt::format("http://127.0.0.1.evil.example:{}/", e), e));
  EXPECT_FALSE(permission_allowed("https://example.com/", e));
  EXPECT_FALSE(permission_allowed("not a url", e));
  // Nobody of ours on the port: whoever listens there gets nothing.
  editor.release();
  EXPECT_FALSE(permission_allowed(fmt::format("http://localhost:{}/", e), e));
}

TEST_F(FrameBusTest, DocumentsThatLeftAreNotWaitedFor) {
  // A grace period longer than the hang guard, and silent frames kept in mind for as long: an
  // evaluation ends in time only if the frames of the page the window just left say they left.
  const FrameBusOptions before = test::frame_bus_host().options();
  FrameBusOptions long_grace = before;
  long_grace.grace = std::chrono::seconds(90);
  long_grace.forget = std::chrono::seconds(600);
  test::frame_bus_host().set_options(long_grace);
  const std::string top = fmt::format("http://127.0.0.1:{}/top.html", server_->port());
  (*window_)->load_url(fmt::format("http://127.0.0.1:{}/child.html", server_->port()));
  ASSERT_TRUE(test::pump_until([] {
    const auto answers = run_async(frame_bus_eval_all(test::host_frame_bus(), "document.title", {}, 90));
    return answers.size() == 1 && answers[0].value == "cross child";
  }, std::chrono::seconds(30))) << "the evaluation waited for frames that had gone";

  test::frame_bus_host().set_options(before);
  (*window_)->load_url(top);
  ASSERT_TRUE(test::pump_until(at_top));
}

// A same-origin child without an agent of its own is answered for by its parent's agent. Once the
// parent's poll no longer lists it (it is owned now, or removed), nobody will answer for it again:
// the answer it was already owed still reaches it, and later evaluations neither target it nor
// wait for it.
TEST_F(FrameBusTest, ACoveredFrameItsParentNoLongerListsIsNotWaitedFor) {
  struct Restore {
    FrameBusOptions before = test::frame_bus_host().options();
    ~Restore() {
      test::frame_bus_host().set_options(before);
      (*window_)->load_url(fmt::format("http://127.0.0.1:{}/top.html", server_->port()));
      EXPECT_TRUE(test::pump_until(at_top));
    }
  } restore;
  (*window_)->load_url(fmt::format("http://127.0.0.1:{}/covering.html", server_->port()));
  const char* which =
      "(document.getElementById('c') ? 'covered' : document.getElementById('covering') ? 'parent' : 'other')";
  const auto covered_by = [](std::int64_t parent, std::int64_t ctx) {
    return ctx > parent * 100 && ctx < parent * 100 + 100;
  };
  std::int64_t parent = 0, child = 0;
  ASSERT_TRUE(test::pump_until([&] {
    parent = child = 0;
    const auto answers = run_async(frame_bus_eval_all(test::host_frame_bus(), which, {}, 5));
    for (const auto& a : answers) {
      if (a.value == "parent") parent = a.ctx;
    }
    for (const auto& a : answers) {
      if (a.value == "covered" && !covered_by(parent, a.ctx)) child = a.ctx;
    }
    return parent && child;
  }, std::chrono::seconds(30))) << "the parent and its child's own agent did not both answer";

  // The child's agent leaves and its marks go, so that the parent's agent covers the child.
  const auto uncover = [&] {
    const auto unmarked = run_async(frame_bus_eval_all(test::host_frame_bus(),
        "delete frames[0].__tessarenFrameBusAgent, frames[0].document.documentElement.removeAttribute('data-tfb'), 'ok'",
        {parent}, 5));
    ASSERT_EQ(unmarked.size(), 1u);
    ASSERT_TRUE(test::pump_until([&] {
      const auto answers = run_async(frame_bus_eval_all(test::host_frame_bus(), which, {}, 5));
      return answers.size() == 2 && std::ranges::any_of(answers, [&](const FrameEval& a) {
               return a.value == "covered" && a.ctx == parent * 100 + 1;
             });
    }, std::chrono::seconds(30))) << "the child was not answered for by its parent's agent";
  };
  const auto left = run_async(frame_bus_eval_all(test::host_frame_bus(),
      "setTimeout(function () { dispatchEvent(new Event('pagehide')); }, 0), 'leaving'", {child}, 5));
  ASSERT_EQ(left.size(), 1u);
  uncover();
  if (HasFatalFailure()) return;

  // A grace period longer than the hang guard, and silent frames kept in mind for as long: only
  // an evaluation that does not wait for the child ends in time.
  FrameBusOptions long_grace = restore.before;
  long_grace.grace = std::chrono::seconds(90);
  long_grace.forget = std::chrono::seconds(600);
  test::frame_bus_host().set_options(long_grace);
  const auto parent_alone = [&] {
    const auto after = run_async(frame_bus_eval_all(test::host_frame_bus(), which, {}, 90));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value, "parent");
    EXPECT_EQ(after[0].ctx, parent);
  };

  // The child is owned from the command on: the poll that carries its answer no longer lists it,
  // and the answer is still the child's.
  const auto owned = run_async(frame_bus_eval_all(test::host_frame_bus(),
      "document.documentElement.setAttribute('data-tfb', 'owned'), document.getElementById('c') ? 'covered' : 'other'",
      {parent * 100 + 1}, 5));
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].value, "covered");
  EXPECT_EQ(owned[0].ctx, parent * 100 + 1);
  parent_alone();

  // Removed: the parent's answer comes with a poll that leaves the child out.
  test::frame_bus_host().set_options(restore.before);
  uncover();
  if (HasFatalFailure()) return;
  test::frame_bus_host().set_options(long_grace);
  const auto removed = run_async(frame_bus_eval_all(test::host_frame_bus(), "document.getElementById('f').remove(), 'removed'", {parent}, 5));
  ASSERT_EQ(removed.size(), 1u);
  parent_alone();
}

TEST_F(FrameBusTest, EvaluationRoutesOverHttp) {
  EvalRoutes routes{.frames = test::host_frame_bus()};
  install_eval_routes(routes);
  test::DispatchHarness harness;
  auto post = [&](std::string path, nlohmann::json body) {
    return test::run_blocking([&] { return harness.send("POST", path, body.dump()).json(); });
  };

  auto in = post("/eval-in", {{"target", "  child.html "}, {"js", "document.title"}});
  EXPECT_EQ(in["ok"], true) << in.dump();
  EXPECT_EQ(in["value"], "cross child");
  EXPECT_TRUE(in["contextId"].is_number_integer());
  EXPECT_EQ(in["frames"].size(), 1u);
  EXPECT_TRUE(in["_hints"].contains("examples"));

  // frame as a filter, as an index, and ignored when negative.
  auto by_filter = post("/eval-in", {{"target", "127.0.0.1"}, {"frame", "localhost"}, {"js", "1"}});
  EXPECT_EQ(by_filter["error"],
            "frame/context not found (target=127.0.0.1); candidates: [] (linux frame bus, 3 frames live)");
  auto first = post("/eval-in", {{"target", "127.0.0.1"}, {"js", kWhich}});
  auto by_index = post("/eval-in", {{"target", "127.0.0.1"}, {"frame", 1}, {"js", kWhich}});
  auto ignored = post("/eval-in", {{"target", "127.0.0.1"}, {"frame", -1}, {"js", kWhich}});
  EXPECT_NE(first["contextId"], by_index["contextId"]) << by_index.dump();
  EXPECT_EQ(first["contextId"], ignored["contextId"]) << ignored.dump();

  auto thrown = post("/eval-in", {{"target", "child.html"}, {"js", "throw new Error('x')"}});
  EXPECT_EQ(thrown["ok"], false);
  EXPECT_TRUE(thrown["error"].get<std::string>().starts_with("eval error in frame ")) << thrown.dump();

  auto no_target = post("/eval-in", {{"js", "1"}});
  EXPECT_EQ(no_target["needsTarget"], true);
  EXPECT_EQ(no_target["error"], "no 'target' given");
  EXPECT_TRUE(no_target["targets"].is_array());
  EXPECT_EQ(post("/eval-in", {{"target", "shell"}})["error"], "no 'js' given");

  EXPECT_EQ(post("/eval", {{"js", ""}}), (nlohmann::json{{"error", "missing 'js' field"}}));
  EXPECT_EQ(post("/eval", {{"js", 5}}), (nlohmann::json{{"error", "missing 'js' field"}}));
  auto shell_eval = post("/eval", {{"js", "1"}});  // the fixture has no shell page
  EXPECT_EQ(shell_eval["ok"], false);
  EXPECT_EQ(shell_eval["via"], "frame-bus");
  EXPECT_EQ(shell_eval["error"],
            "frame/context not found (target=shell); candidates: [] (linux frame bus, 3 frames live)");

  auto cdp = post("/cdp-eval", {{"target", "child.html"}, {"js", "document.title"}});
  EXPECT_EQ(cdp["value"], "cross child") << cdp.dump();
  auto cdp_default = post("/cdp-eval", {{"js", "1"}});
  EXPECT_EQ(cdp_default["error"],
            "frame/context not found (target=localhost:7380); candidates: [] (linux frame bus, 3 frames live)");
  EXPECT_EQ(post("/cdp-eval", nlohmann::json::object()), (nlohmann::json{{"error", "missing 'js' field"}}));

  EXPECT_EQ(post("/iframe-eval", nlohmann::json::object()), (nlohmann::json{{"error", "missing 'js' field"}}));
  auto iframe = post("/iframe-eval", {{"js", "1"}, {"contextIndex", -2}, {"quiet", true}});
  EXPECT_TRUE(iframe["error"].is_string()) << iframe.dump();

  auto query = post("/query", {{"selector", "h1"}});
  EXPECT_EQ(query, (nlohmann::json{{"error", "no main window"}}));  // the harness has no application handle

  // The selector reaches the page as data: quotes, a line break, "</script>" and "$(…)" included.
  const std::string selector = "h1,\n[title=\"a'b</script>$(touch x)\"]";
  auto in_top = [](const std::string& script) {
    std::optional<shell::EvalResult> result;
    (*window_)->eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result.value_or(std::unexpected(std::string("no answer")));
  };
  auto queried = in_top(query_script(selector));
  ASSERT_TRUE(queried) << queried.error();
  auto stored = in_top("window.__tdQueryResult");
  ASSERT_TRUE(stored && stored->is_string()) << (stored ? stored->dump() : stored.error());
  const auto found = nlohmann::json::parse(stored->get<std::string>());
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["tag"], "H1");
  EXPECT_EQ(found[0]["text"], "top");
}

}  // namespace
}  // namespace td::webview
