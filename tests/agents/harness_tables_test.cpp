// The harness's fixed rules: the provider table and its public form, the request inputs, the
// exit-status marker, the verdicts and the account line, the host app's state through a fake
// bridge, the heal's tries and the ready list, on the harness's own clock.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/harness/catalog.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/host_app.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "agents/harness/upkeep.h"
#include "core/ai/job_state/ai_labels.h"
#include "ai/threads/extension_checks.h"
#include "base/notify.h"
#include "base/tasks.h"
#include "support/test_clock.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The order of the rows is part of the contract, since the tray lists its agents in the same
// order.
TEST(ProviderTable, RowsAndTheirPublicForm) {
  std::vector<std::string> keys;
  for (const Provider& p : providers()) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "antigravity", "kimi", "grok"}));

  // Compares addresses: `find` returns the row in the table itself, not a copy. The key must match
  // exactly, so another case, a trailing blank or an empty key gives null.
  EXPECT_EQ(find("claude"), &providers()[0]);
  for (const char* miss : {"Claude", "claude ", ""}) EXPECT_EQ(find(miss), nullptr) << miss;

  const json grok = provider_json(*find("grok"));
  // The whole object is compared, so adding, renaming or dropping a public field fails here.
  EXPECT_EQ(grok, json::parse(R"({"auth_kind":"oauth","blurb":"Grok Bot on your desktop, reached through Velk Bridge. Sign in inside the app; Tessaren connects the bridge webhook so Velk can talk to it.","cli_bin":"","coming_soon":false,"display":"Grok Bot","extension_signin_separate":false,"has_apikey":false,"has_device_code":false,"has_input_prompt":false,"has_install":true,"has_login":true,"host_app":true,"icon":"simple-icons:x","key":"grok","shared_auth":false,"shared_auth_note":""})"));
  struct Flags {
    const char* key;
    bool device_code, input_prompt, apikey, separate;
  };
  // The host app's row is left out because it was compared in full above. Of these four, only kimi
  // has a device code, and only antigravity lacks an API key and signs in separately in its
  // extension.
  for (const Flags& row : {Flags{"claude", false, true, true, false}, Flags{"codex", false, false, true, false},
                           Flags{"antigravity", false, true, false, true}, Flags{"kimi", true, false, true, false}}) {
    const json j = provider_json(*find(row.key));
    EXPECT_EQ(j["has_device_code"], row.device_code) << row.key;
    EXPECT_EQ(j["has_input_prompt"], row.input_prompt) << row.key;
    EXPECT_EQ(j["has_apikey"], row.apikey) << row.key;
    EXPECT_EQ(j["extension_signin_separate"], row.separate) << row.key;
    EXPECT_EQ(j["has_login"], true) << row.key;
    EXPECT_EQ(j["auth_kind"], "oauth") << row.key;
  }
}

// One table: the extension ids agree with the AI engine's, and the tray offers the same agents in
// the table's order.
TEST(ProviderTable, AgreesWithTheAiEngine) {
  // Declared before `wired`, whose reader holds a reference to it, so it is destroyed after the
  // reader has been taken out.
  Memory memory;
  std::vector<std::string> with_extension;
  for (const Provider& p : providers()) {
    if (!p.ext_ids.empty()) with_extension.push_back(p.key);
    // The engine gates the extensions it drives itself (Antigravity's panel is found another way).
    if (const auto engine = ai::ai_extension_id(p.key)) {
      // An assert rather than an expect, because `front()` on an empty list is undefined
      // behaviour.
      ASSERT_FALSE(p.ext_ids.empty()) << p.key;
      EXPECT_EQ(*engine, p.ext_ids.front()) << p.key;
    }
  }
  // Without this the loop above would also pass if the engine knew no extension at all.
  EXPECT_TRUE(ai::ai_extension_id("claude") && ai::ai_extension_id("codex") && ai::ai_extension_id("kimi"));
  EXPECT_FALSE(ai::ai_extension_id("grok"));
  base::ScopedInstall<ai::ReadyAisSource> wired(ai::ready_ais_source(), ai::ReadyAisSource{.read = [&memory] {
    auto ready = ready_ais(memory);
    return ready ? std::optional<ai::ReadyAis>(ai::ReadyAis{ready->age, ready->keys}) : std::nullopt;
  }});
  // The rows are deliberately out of table order, and some are ready through the command line, one
  // through its extension. The tray must still come out in table order.
  note_ready_ais(memory, json::array({{{"key", "kimi"}, {"cli", true}}, {{"key", "claude"}, {"extension", true}},
                                      {{"key", "antigravity"}, {"cli", true}}, {{"key", "codex"}, {"cli", true}}}));
  const ai::TrayAiItems tray = ai::tray_ai_items();
  ASSERT_TRUE(tray.kinds);
  EXPECT_EQ(*tray.kinds, with_extension);
}

// The excerpt is one printable line: trimmed at both ends, with unprintable characters turned into
// blanks, and cut at 120.
TEST(ExtensionInstall, TheLoggedExcerptOfAFailedCliInstall) {
  struct Case {
    std::string text;
    std::string excerpt;
  };
  const std::string long_text(200, 'x');
  // Each replaced character leaves one blank and runs are not merged, hence the double blanks. Of
  // an escape sequence only the ESC byte goes, so "[0m" remains. The two-byte control character,
  // the replacement character and the invalid byte 0xff each count as one, while a valid letter
  // outside ASCII is kept. The limit includes any prefix: "ERR exit 1: " takes 12 characters and
  // leaves room for 108 of the x's.
  for (const Case& c : std::vector<Case>{
           {"  Failed: no such extension \n", "Failed: no such extension"},
           {"a\tb\nc\x1b[0m", "a b c [0m"},
           {"del\x7f c1\xc2\x85 repl\xef\xbf\xbd bad\xff end", "del  c1  repl  bad  end"},
           {"\xc3\xa4rger", "\xc3\xa4rger"},
           {long_text, long_text.substr(0, 120)},
           {"ERR exit 1: " + long_text, ("ERR exit 1: " + long_text).substr(0, 120)},
       }) {
    EXPECT_EQ(cli_install_excerpt(c.text), c.excerpt) << c.text;
  }
}

TEST(RequestInputs, QueryValuesAndMachineNames) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // The first of two equal keys wins, and a longer key such as "keys" is no match. "key" without
  // "=" counts as absent, whereas "key=" is present and empty. Values are returned without
  // percent-decoding.
  for (const Case& c : {Case{"key=claude&key=codex", "key", "claude"}, Case{"keys=x", "key", std::nullopt},
                        Case{"key", "key", std::nullopt}, Case{"key=", "key", ""}, Case{"", "key", std::nullopt},
                        Case{"a=1&key=a%20b", "key", "a%20b"}}) {
    EXPECT_EQ(query_get(c.query, c.name), c.value) << c.query;
  }
  struct Machine {
    const char* query;
    const char* machine;
    bool refused;
  };
  // Reading and judging are separate steps: req_machine returns the raw value, or "default" when
  // it is missing or empty, and machine_refusal then decides. A slash, a blank or a leading dot is
  // refused. "a%2F..%2Fb" passes because nothing is decoded and '%' is an allowed character.
  for (const Machine& m : {Machine{"machine=&x=1", "default", false}, Machine{"x=1&machine=dev", "dev", false},
                           Machine{"machine=a%20b", "a%20b", false}, Machine{"machines=x", "default", false},
                           Machine{"machine=a/b", "a/b", true}, Machine{"machine=..", "..", true},
                           Machine{"machine=.hidden", ".hidden", true}, Machine{"machine=a%2F..%2Fb", "a%2F..%2Fb", false},
                           Machine{"machine=a b", "a b", true}}) {
    EXPECT_EQ(req_machine(m.query), m.machine) << m.query;
    EXPECT_EQ(machine_refusal(req_machine(m.query)).has_value(), m.refused) << m.query;
  }
  // The two sides of the length limit: 64 characters pass, 65 do not.
  EXPECT_FALSE(machine_refusal(std::string(64, 'a')));
  // `transform` keeps an empty optional empty, so a name that was wrongly accepted fails the
  // comparison instead of being dereferenced.
  EXPECT_EQ(machine_refusal(std::string(65, 'a')).transform(&Refused::answer),
            json::parse(R"({"error":"invalid machine name: use 1-64 letters, digits, '.', '_', '-' or '%'","ok":false})"));

  // The status is 200 even when the body says `ok` is false, and the keys come out sorted because
  // the JSON object is an ordered map.
  const net::Response answer = ok_json({{"ok", false}, {"b", 1}, {"a", "x"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"a":"x","b":1,"ok":false})");
  EXPECT_EQ(answer.headers.get("access-control-allow-headers"), "*");
  EXPECT_EQ(answer.headers.get("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_FALSE(answer.headers.contains("access-control-allow-origin"));
}

TEST(ExecClient, TheExitStatusMarker) {
  struct Case {
    const char* output;
    bool ok;
    const char* text;
  };
  // The last marker decides, and an earlier "__RC=1" inside a line stays part of the text. Output
  // without a marker counts as success and is returned untouched, line feeds included. A signed
  // zero is still zero, but hex, an empty value, a lone sign or a number too large for 32 bits
  // counts as failure. With a marker, the text loses its trailing whitespace and keeps its leading
  // blanks.
  for (const Case& c : {Case{"line\n\n__RC=0\n", true, "line"}, Case{"line\n\n__RC=3\n", false, "line"},
                        Case{"x __RC=1\nmore\n__RC=0\n", true, "x __RC=1\nmore"}, Case{"plain\n\n", true, "plain\n\n"},
                        Case{"a\n__RC=+0", true, "a"}, Case{"a\n__RC=-0", true, "a"}, Case{"a\n__RC=0x1", false, "a"},
                        Case{"a\n__RC=", false, "a"}, Case{"a\n__RC=+", false, "a"},
                        Case{"a\n__RC=99999999999", false, "a"}, Case{"  a  \n__RC=0", true, "  a"}}) {
    const ExecOutcome got = read_rc_marker(c.output);
    EXPECT_EQ(got.has_value(), c.ok) << c.output;
    // A failed command still hands over its output, as the error value.
    EXPECT_EQ(got ? *got : got.error(), c.text) << c.output;
  }
  // The status is saved before anything else can replace it. The line feed ahead of the marker
  // puts it on a line of its own even when the command's output does not end in one; that is the
  // extra blank line in the samples above.
  EXPECT_EQ(with_rc_trailer("true"), "true\n__velk_rc=$?; printf '\\n__RC=%s\\n' \"$__velk_rc\"");

  struct Detect {
    std::expected<std::string, std::string> exec;
    std::expected<bool, std::string> outcome;
  };
  // Three outcomes are kept apart: true needs exit status 0 and output that is not blank, false
  // means the probe ran and found nothing, and an error means it gave no usable answer. "hello"
  // has no marker, so it is an error with its 5 bytes counted, not a "not installed".
  const std::vector<Detect> detects = {
      {std::string("/usr/bin/claude\n\n__RC=0\n"), true},
      {std::string("   \n__RC=0\n"), false},
      {std::string("/usr/bin/claude\n__RC=1\n"), false},
      {std::string("/usr/bin/claude\n__RC=x\n"), false},
      {std::string("hello"), std::unexpected(std::string("workspace did not answer the probe (5 bytes, no rc marker)"))},
      {std::string("__RC=5 printed\n/bin/x\n__RC=0"), true},
      {std::unexpected(std::string("down")), std::unexpected(std::string("workspace exec failed: down"))},
  };
  for (const Detect& d : detects) EXPECT_EQ(detect_outcome(d.exec), d.outcome) << (d.exec ? *d.exec : d.exec.error());

  // One entry without an id voids the whole map rather than just that entry.
  EXPECT_FALSE(parse_extension_map(R"({"providers":[{"id":"claude","installed":true},{"installed":true}]})"));
  const auto map = parse_extension_map(
      R"({"providers":[{"id":"claude","installed":"yes","extension":"anthropic.claude-code"},{"id":"codex","installed":true}]})");
  ASSERT_TRUE(map);
  // Only the boolean true counts as installed, so "yes" reads as false; the extension name is kept
  // all the same.
  EXPECT_EQ(map->at("claude"), std::make_pair(false, std::optional<std::string>("anthropic.claude-code")));
  EXPECT_EQ(map->at("codex"), std::make_pair(true, std::optional<std::string>()));
}

TEST(Verdicts, JsonVerdictsAndTheUnreachableAnswer) {
  struct Case {
    const char* text;
    std::optional<Verdict> verdict;
  };
  // The object is found even with other text around it. The address is shown only when signed in
  // and not empty. A flag that is a string, braces in the wrong order, an array or an empty text
  // gives no verdict at all, which is different from "not signed in".
  for (const Case& c : {Case{R"({"loggedIn":true,"email":"a@b.io"})", Verdict{true, "signed in (a@b.io)"}},
                        Case{"warning: old\n{\"loggedIn\": true}\n", Verdict{true, "signed in"}},
                        Case{R"({"loggedIn":true,"email":""})", Verdict{true, "signed in"}},
                        Case{R"({"loggedIn":false,"email":"a@b.io"})", Verdict{false, "not signed in"}},
                        Case{R"({"loggedIn":"true"})", std::nullopt}, Case{"} then {", std::nullopt},
                        Case{"[true]", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(oracle_json_verdict(c.text, "loggedIn"), c.verdict) << c.text;
  }
  // With nothing known yet the answer is not signed in, with the last flag set to mark it as still
  // being checked.
  EXPECT_EQ(unreachable_answer(std::nullopt, "connection refused"),
            (Verdict{false, "checking: connection refused", true}));
  // An earlier verdict is kept and only its text says that it is being rechecked; the reason
  // passed in does not appear.
  EXPECT_EQ(unreachable_answer(Verdict{true, "signed in"}, "x"),
            (Verdict{true, "signed in, rechecking (the workspace is not answering yet)"}));

  EXPECT_EQ(parse_accounts("noise\nVELK_ACCOUNTS={\"claude\": \"a@b.io\", \"kimi\": null}\r\n"),
            json::parse(R"({"claude":"a@b.io","kimi":null})"));
  // The malformed first line gives null even though a well-formed one follows it.
  EXPECT_TRUE(parse_accounts("VELK_ACCOUNTS={bad\nVELK_ACCOUNTS={\"claude\": null}\n").is_null());
  EXPECT_TRUE(parse_accounts("nothing here").is_null());
}

// A bridge that answers from a script and counts what it was asked.
struct FakeBridge {
  std::vector<std::string> asked;
  std::function<std::expected<json, std::string>(const std::string&)> answer;
  // The returned function holds `this`, so the bridge must outlive it, and `answer` must be set
  // before the first call because an empty std::function throws. Each request is also checked for
  // the 12-second limit.
  BridgeVerb verb() {
    return [this](const std::string& name, const json&, std::chrono::milliseconds limit) {
      EXPECT_EQ(limit, 12000ms);
      asked.push_back(name);
      return answer(name);
    };
  }
};

TEST(HostApp, StatesThroughTheBridge) {
  // The harness's clock, moved by hand.
  test::TestClock clock(test::TestClock::Mode::manual);
  const Provider& grok = *find("grok");
  struct Case {
    std::expected<json, std::string> readiness;
    std::expected<json, std::string> status;
    HostAppState state;
  };
  // The three flags are installed, running and webhook bound. An app that is not installed is
  // reported as not running whatever the bridge says, and a failed status request counts as not
  // bound. The last two cases draw the line for an unknown verb: the text in `_hint` of a failed
  // answer counts, a similar phrase in another field of a good answer does not.
  const std::vector<Case> cases = {
      {std::unexpected(std::string("VB direct API not reachable")), json(), {false, false, false,
       "Grok Bot needs Velk Bridge, which is not running (start the Velk Bridge app)"}},
      {json{{"hostAppInstalled", false}, {"hostAppRunning", true}}, json(),
       {false, false, false, "Grok Bot is not installed on this desktop"}},
      {json{{"hostAppInstalled", true}, {"hostAppRunning", false}}, json{{"webhookBound", true}},
       {true, false, true, "connected: Velk can talk to Grok Bot (app not running; Open starts it)"}},
      {json{{"hostAppInstalled", true}, {"hostAppRunning", true}}, std::unexpected(std::string("timed out")),
       {true, true, false, "Grok Bot is installed but its Velk Bridge webhook is not bound yet"}},
      {json{{"hostAppInstalled", true}, {"hostAppRunning", true}, {"note", "Unknown command elsewhere"}},
       json{{"webhookBound", true}}, {true, true, true, "connected: Velk can talk to Grok Bot"}},
      {json{{"_hint", "Unknown verb grok_readiness"}, {"ok", false}, {"x", 1}}, json(),
       {false, false, false, "Grok Bot Bridge is not on this desktop yet; Install sets it up"}},
  };
  for (const Case& c : cases) {
    // A new memory for each case, so that a silence or a state noted by one cannot answer for the
    // next.
    Memory memory;
    FakeBridge bridge;
    bridge.answer = [&](const std::string& name) { return name == "grok_readiness" ? c.readiness : c.status; };
    EXPECT_EQ(host_app_state(memory, grok, bridge.verb(), clock), c.state) << c.state.detail;
  }
  // The match is case-sensitive.
  EXPECT_FALSE(is_unknown_verb_text("unknown verb"));
}

TEST(HostApp, AnUnknownVerbSilencesTheBridgeForFifteenMinutesAndStatesAreReusedForThirty) {
  // The harness's clock, moved by hand.
  test::TestClock clock(test::TestClock::Mode::manual);
  Memory memory;
  const Provider& grok = *find("grok");
  FakeBridge bridge;
  bridge.answer = [](const std::string&) -> std::expected<json, std::string> {
    return std::unexpected(std::string("Unknown verb: grok_readiness"));
  };
  const HostAppState not_here{false, false, false, "Grok Bot Bridge is not on this desktop yet; Install sets it up"};
  EXPECT_EQ(host_app_state(memory, grok, bridge.verb(), clock), not_here);
  // The silence lasts 900 seconds. At 899 the answer comes from memory and the count stays at 1;
  // one second later the bridge is asked again.
  clock.advance(899s);
  EXPECT_EQ(host_app_state(memory, grok, bridge.verb(), clock), not_here);
  EXPECT_EQ(bridge.asked.size(), 1u);
  clock.advance(1s);
  EXPECT_EQ(host_app_state(memory, grok, bridge.verb(), clock), not_here);
  EXPECT_EQ(bridge.asked.size(), 2u);
  // The second refusal started a new silence, which would otherwise keep the live bridge below
  // from being asked.
  forget_unknown_verb(memory, "grok");

  FakeBridge live;
  live.answer = [](const std::string& name) -> std::expected<json, std::string> {
    if (name == "grok_readiness") return json{{"hostAppInstalled", true}, {"hostAppRunning", true}};
    return json{{"webhookBound", true}};
  };
  const HostAppState first = host_app_state_cached(memory, grok, live.verb(), clock);
  clock.advance(29s);
  EXPECT_EQ(host_app_state_cached(memory, grok, live.verb(), clock), first);
  // One fresh state costs two requests, readiness and status, and the reuse at 29 seconds adds
  // none.
  EXPECT_EQ(live.asked.size(), 2u);
  clock.advance(1s);
  (void)host_app_state_cached(memory, grok, live.verb(), clock);
  // At 30 seconds the state is no longer reused, so both requests are made again.
  EXPECT_EQ(live.asked.size(), 4u);
}

TEST(ExtensionHeal, ThreeTriesSixHundredSecondsApartNeverTwoAtOnce) {
  // The harness's clock, moved by hand.
  test::TestClock clock(test::TestClock::Mode::manual);
  Memory memory;
  EXPECT_TRUE(heal_may_start(memory, "default", "codex", clock));
  EXPECT_FALSE(heal_may_start(memory, "default", "codex", clock));  // the first still runs
  heal_finished(memory, "default", "codex");
  // The wait is 600 seconds: 599 is one too few even though no try is running.
  clock.advance(599s);
  EXPECT_FALSE(heal_may_start(memory, "default", "codex", clock));
  clock.advance(1s);
  EXPECT_TRUE(heal_may_start(memory, "default", "codex", clock));
  EXPECT_TRUE(heal_may_start(memory, "default", "claude", clock));  // each agent and machine counts apart
  heal_finished(memory, "default", "codex");
  clock.advance(600s);
  EXPECT_TRUE(heal_may_start(memory, "default", "codex", clock));
  heal_finished(memory, "default", "codex");
  // All three tries are used up by now, and waiting longer does not bring one back.
  clock.advance(6000s);
  EXPECT_FALSE(heal_may_start(memory, "default", "codex", clock));  // a fourth chance does nothing
  // The other machine has its own count, so the exhausted one does not hold it back.
  EXPECT_TRUE(heal_may_start(memory, "dev", "codex", clock));
}

// The tray reads the ready list; a reorder is a change and wakes whoever waits for one.
TEST(ReadyAis, AReorderedListWakesTheWaiters) {
  Memory memory;
  // Before the first note there is no list at all, which is not the same as an empty one.
  EXPECT_FALSE(ready_ais(memory));
  // Either way of being ready is enough. A row with false and null is not ready, and a row without
  // a key is skipped.
  const json first = json::array({{{"key", "claude"}, {"cli", true}}, {{"key", "codex"}, {"extension", true}},
                                  {{"key", "kimi"}, {"cli", false}, {"extension", nullptr}}, {{"cli", true}}});
  note_ready_ais(memory, first);
  ASSERT_TRUE(ready_ais(memory));
  EXPECT_EQ(ready_ais(memory)->keys, (std::vector<std::string>{"claude", "codex"}));

  // A coroutine lambda without captures: `rows` is copied into the coroutine's frame, and `memory`
  // may be a reference because the test blocks until the coroutine has finished.
  auto noted_while_waiting = [](Memory& memory, json rows) -> boost::asio::awaitable<bool> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto poke = [](Memory& memory, json rows) -> boost::asio::awaitable<void> {
      // Yields once, so that the wait listed first in the `&&` below is in place before the list
      // changes.
      co_await base::sleep_for(0ms);
      note_ready_ais(memory, rows);
    };
    // Finishes when both sides have; the value is that of the wait alone, false if 5 seconds
    // passed without a change.
    const bool woken = co_await (ai::ready_ais_changed().wait_for(5s) && poke(memory, std::move(rows)));
    co_return woken;
  };
  // The same two agents in the other order, so a comparison that ignored order would wake no one.
  const json reordered = json::array({{{"key", "codex"}, {"extension", true}}, {{"key", "claude"}, {"cli", true}}});
  // The future blocks this thread, so the task executor has to run the coroutine on another one.
  EXPECT_TRUE(boost::asio::co_spawn(base::task_executor(), noted_while_waiting(memory, reordered),
                                    boost::asio::use_future)
                  .get());
  EXPECT_EQ(ready_ais(memory)->keys, (std::vector<std::string>{"codex", "claude"}));
}

}  // namespace
}  // namespace td::agents::harness
