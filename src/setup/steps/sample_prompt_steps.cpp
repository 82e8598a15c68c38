#include "setup/steps/sample_prompt_steps.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/sample_prompts.h"
#include "base/port_config.h"
#include "base/tunable.h"
#include "net/http_client.h"

namespace td::setup {

namespace {

using nlohmann::json;

constexpr SampleRow kSamples[] = {
    {"thread-tour", "Grand tour",
     "Give me a guided tour of what you can do in this Tessaren workspace, one short demonstration each: read the "
     "tessaren-overview skill, tell me who and where you are (tessaren-who-am-i), show a toast on my desktop, list "
     "the workspace's CPU, memory and disk use, start a tiny web page on a port and open it in a Tessaren browser "
     "window, take a screenshot of the Tessaren window and describe it, and finish with a three-line summary of "
     "what each demonstration proved."},
    {"thread-whoami", "Who am I",
     "Using the tessaren-who-am-i skill, find out and tell me: which build of Tessaren Desktop is running, who is "
     "signed in, which AI agent you are and which AI thread you run in, where my project lives and which ports the "
     "desktop uses. Present it as a short table and say where each answer came from."},
    {"thread-toast", "Desktop toast",
     "Show me that you can reach my desktop: use the tessaren-notifications skill to show one info toast in the "
     "Tessaren window saying \"Hello from your AI thread\", wait five seconds, then a success toast that counts the "
     "files in ~/project. Tell me which control API route you used for each."},
    {"thread-stats", "Workspace stats",
     "Check how the workspace is doing with the tessaren-container-stats skill: CPU, memory, disk and any "
     "out-of-memory events. Compare the figures with what the machine has, tell me whether anything is close to a "
     "limit, and suggest one concrete clean-up if the disk is more than 70 % full."},
    {"thread-ports", "Port preview",
     "Write a one-file web page that shows the current time and refreshes every second, serve it from the "
     "workspace on a free port, then open it beside the editor in a Tessaren browser window through the reverse "
     "proxy (tessaren-open-url and tessaren-ports skills). Tell me the URL you opened and how to stop the server."},
    {"thread-screenshot", "Self screenshot",
     "Take a screenshot of the Tessaren window with the tessaren-self-screenshot skill, look at it and describe "
     "what is on screen: the editor's layout, which tabs are open and anything that looks wrong. Save the picture "
     "in ~/project/screenshots and tell me its file name."},
    {"thread-browser", "Mini browser",
     "Open a Tessaren browser window (tessaren-open-url skill) with two tabs: the Tessaren welcome page and the "
     "workspace's code-server through the proxy. List the window's tabs through the control API afterwards and "
     "tell me their titles, then close the second tab again."},
    {"thread-doctor", "Health check",
     "Run the Tessaren Doctor without repairs (tessaren-doctor skill) and read me the result: every check with its "
     "verdict, grouped into ok, warnings and failures. For each warning or failure explain the cause in one "
     "sentence and what the repair would do, but do not repair anything."},
    {"thread-bridge", "Bridge check",
     "Check the link to the Velk Bridge app with the velk-bridge-cli tool and the tessaren-velk-bridge skill: is "
     "the bridge running, which version, can the workspace reach it directly and through the relay? Report each "
     "answer with the command you ran, and what to try if one of them fails."},
    {"thread-wiki", "Wiki notes",
     "Use velk-cli to look at my wiki: list the five most recently changed pages of my workspace's repository, "
     "summarise each in one line, and draft (but do not publish) a new page \"Workspace notes\" that records what "
     "this workspace is set up with. Show me the draft before anything is written."},
    {"thread-threads", "AI Threads",
     "Show me how AI Threads work, using the tessaren-ai-threads skill: list the AI threads open in the editor "
     "with their names and agents, give this thread the name \"Sample: AI Threads\" and the tag \"demo\", and "
     "explain in three sentences how another thread could hand you a prompt."},
    {"thread-skills", "Skill list",
     "List the Tessaren skills installed in this workspace (their folders under ~/.claude/skills), group them by "
     "what they are for (workspace, editor, desktop, AI threads, sign-ins) and pick the three you would use first "
     "on a new project, with one sentence each on why."},
    {"thread-webapp", "Tiny web app",
     "Build a tiny to-do web app in ~/project/todo: one HTML page, one small server with an in-memory list and a "
     "JSON API to add, list and remove items. Start it on a free port, test the API with curl, open the page in a "
     "Tessaren browser window and tell me how to run it again later."},
    {"thread-settings", "Settings tour",
     "Walk me through Tessaren's small settings stores with the tessaren-key-values skill: read the AI-threads "
     "settings and the set-up flags, explain what each key does in one line, and tell me which route would change "
     "one of them. Read only: change nothing."},
};

constexpr const char* kRunPromptRoute = "/ai-threads/run-prompt";

base::Tunable<SamplePromptTiming>& tunable_timing() {
  static base::Tunable<SamplePromptTiming> timing;
  return timing;
}

bool delivered(const json& answer) {
  const auto it = answer.find("delivered_to");
  if (it == answer.end() || it->is_null()) return false;
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

}  // namespace

std::span<const SampleRow> builtin_samples() { return kSamples; }

SamplePromptTiming sample_prompt_timing() { return tunable_timing().get(); }
void set_sample_prompt_timing(SamplePromptTiming timing) { tunable_timing().set(timing); }
void reset_sample_prompt_timing() { tunable_timing().reset(); }

bool deliver_sample_via_ai_threads(const std::string& prompt, const std::string& title, WslStepLog& log) {
  const base::PortConfig ports = base::PortConfig::load();
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", ports.control, kRunPromptRoute);
  request.headers.add("Content-Type", "application/json");
  request.body = json{{"new", true}, {"prompt", prompt}, {"submit", true}, {"name", title}}.dump();
  request.protocols = "http";
  request.follow_redirects = false;
  request.timeout = sample_prompt_timing().run_prompt_limit;
  log.log("  delivering via /ai-threads/run-prompt (new thread, disk-verified)...");
  const auto answer = net::fetch(request);
  if (!answer) {
    log.log(fmt::format("  ✗ run-prompt call failed: {}", answer.error()));
    return false;
  }
  json reply;
  try {
    reply = json::parse(answer->body);
  } catch (const json::exception& e) {
    log.log(fmt::format("  ✗ run-prompt returned unreadable JSON: {}", e.what()));
    return false;
  }
  const bool ok = reply.is_object() && reply.value("ok", json()) == json(true);
  const bool got_it = reply.is_object() && delivered(reply);
  if (ok && got_it) {
    const auto tid = reply.find("tid");
    const std::string shown = tid != reply.end() && tid->is_string() ? tid->get<std::string>() : std::string();
    log.log(fmt::format("  ✓ delivered to a real transcript (tid={}, delivered_to confirms the session received it).",
                        shown));
    return true;
  }
  std::string reason = "no session gained the prompt text";
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
      reason = error->get<std::string>();
    }
  }
  log.log(fmt::format("  ✗ run-prompt did not confirm delivery (ok={}, delivered={}): {}", ok, got_it, reason));
  return false;
}

void sample_progress_done(const shell::AppHandle& app, bool ok, const std::string& text, const std::string& title) {
  if (app) {
    app->emit("sample-progress", json{{"step", 5}, {"total", 5}, {"text", text}, {"percent", 100}, {"label", title},
                                      {"done", true}, {"ok", ok}});
  }
  sample_debug(app, fmt::format("DONE ok={} {}", ok, text));
}

StepResult sample_prompt_action(const shell::AppHandle& app, const std::string& id) {
  const auto row =
      std::find_if(std::begin(kSamples), std::end(kSamples), [&](const SampleRow& r) { return r.id == id; });
  const bool known = row != std::end(kSamples);
  const std::string title = known ? std::string(row->title) : std::string("unknown");
  const std::optional<std::string> reworded = ai::sample_prompt_body(id);
  std::string prompt;
  if (reworded) {
    prompt = *reworded;
  } else if (known) {
    prompt = std::string(row->prompt);
  } else {
    prompt = fmt::format(
        "INTERNAL: sample prompt id '{}' has no prompt body: it is not compiled into setup_steps_wsl and "
        "sample-prompts.json does not supply one. Add a `prompt` field to its record.",
        id);
  }

  WslStepLog log(id, app);
  if (!known && !reworded) {
    // Nothing would reach the agent but our own complaint: no thread is opened for it.
    log.log(prompt);
    log.log(
        "  ✗ Refusing to run: there is nothing to say. Add a `prompt` to this id's record in sample-prompts.json (no "
        "rebuild needed), or compile a body for it.");
    return std::unexpected(log.finish());
  }

  log.log(fmt::format("Opening the '{}' background AI thread, verifying ready → typed → submitted.", title));
  const bool ok = deliver_sample_via_ai_threads(prompt, title, log);
  sample_progress_done(app, ok,
                       ok ? "Sample prompt sent: a new AI thread is running it."
                          : "That thread didn't start. See the setup log for the reason.",
                       title);
  if (ok) {
    log.log(fmt::format("  ✓ '{}' thread created and the prompt submitted (VERIFIED, a real tab exists).", title));
    return log.finish();
  }
  log.log(fmt::format(
      "  ✗ '{}' thread did NOT run: NO conversation/tab was created (Claude not ready, or the tab never became ready). "
      "HALTING; this step is a gate, not a flourish.",
      title));
  return std::unexpected(log.finish());
}

}  // namespace td::setup
