#include "core/ai/sample_prompts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ai/ai.h"

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {

namespace {

constexpr BuiltinSample kBuiltinSamples[] = {
    {"thread-tour", "Grand tour",
     "One short demonstration of each thing an AI thread can do in this workspace, then a summary.",
     "Give me a guided tour of what you can do in this Tessaren workspace, one short demonstration each: read the "
     "tessaren-overview skill, tell me who and where you are (tessaren-who-am-i), show a toast on my desktop, list "
     "the workspace's CPU, memory and disk use, start a tiny web page on a port and open it in a Tessaren browser "
     "window, take a screenshot of the Tessaren window and describe it, and finish with a three-line summary of "
     "what each demonstration proved."},
    {"thread-whoami", "Who am I",
     "Shows how an agent finds out which build, user, agent, thread, project and ports it works with.",
     "Using the tessaren-who-am-i skill, find out and tell me: which build of Tessaren Desktop is running, who is "
     "signed in, which AI agent you are and which AI thread you run in, where my project lives and which ports the "
     "desktop uses. Present it as a short table and say where each answer came from."},
    {"thread-toast", "Desktop toast",
     "Shows an agent reaching your desktop with toasts in the Tessaren window.",
     "Show me that you can reach my desktop: use the tessaren-notifications skill to show one info toast in the "
     "Tessaren window saying \"Hello from your AI thread\", wait five seconds, then a success toast that counts the "
     "files in ~/project. Tell me which control API route you used for each."},
    {"thread-stats", "Workspace stats",
     "Shows an agent reading the workspace's CPU, memory, disk and out-of-memory figures.",
     "Check how the workspace is doing with the tessaren-container-stats skill: CPU, memory, disk and any "
     "out-of-memory events. Compare the figures with what the machine has, tell me whether anything is close to a "
     "limit, and suggest one concrete clean-up if the disk is more than 70 % full."},
    {"thread-ports", "Port preview",
     "Shows a page served in the workspace opened beside the editor through the local proxy.",
     "Write a one-file web page that shows the current time and refreshes every second, serve it from the "
     "workspace on a free port, then open it beside the editor in a Tessaren browser window through the reverse "
     "proxy (tessaren-open-url and tessaren-ports skills). Tell me the URL you opened and how to stop the server."},
    {"thread-screenshot", "Self screenshot",
     "Shows an agent taking and describing a screenshot of the Tessaren window.",
     "Take a screenshot of the Tessaren window with the tessaren-self-screenshot skill, look at it and describe "
     "what is on screen: the editor's layout, which tabs are open and anything that looks wrong. Save the picture "
     "in ~/project/screenshots and tell me its file name."},
    {"thread-browser", "Mini browser",
     "Shows an agent opening and listing tabs in a Tessaren browser window.",
     "Open a Tessaren browser window (tessaren-open-url skill) with two tabs: the Tessaren welcome page and the "
     "workspace's code-server through the proxy. List the window's tabs through the control API afterwards and "
     "tell me their titles, then close the second tab again."},
    {"thread-doctor", "Health check",
     "Shows the Doctor's health checks read out with their causes, without repairing anything.",
     "Run the Tessaren Doctor without repairs (tessaren-doctor skill) and read me the result: every check with its "
     "verdict, grouped into ok, warnings and failures. For each warning or failure explain the cause in one "
     "sentence and what the repair would do, but do not repair anything."},
    {"thread-bridge", "Bridge check",
     "Shows an agent checking the link to the Velk Bridge app directly and through the relay.",
     "Check the link to the Velk Bridge app with the velk-bridge-cli tool and the tessaren-velk-bridge skill: is "
     "the bridge running, which version, can the workspace reach it directly and through the relay? Report each "
     "answer with the command you ran, and what to try if one of them fails."},
    {"thread-wiki", "Wiki notes",
     "Shows an agent reading your wiki and drafting a page without publishing it.",
     "Use velk-cli to look at my wiki: list the five most recently changed pages of my workspace's repository, "
     "summarise each in one line, and draft (but do not publish) a new page \"Workspace notes\" that records what "
     "this workspace is set up with. Show me the draft before anything is written."},
    {"thread-threads", "AI Threads",
     "Shows how AI threads are listed, named, tagged and handed prompts by one another.",
     "Show me how AI Threads work, using the tessaren-ai-threads skill: list the AI threads open in the editor "
     "with their names and agents, give this thread the name \"Sample: AI Threads\" and the tag \"demo\", and "
     "explain in three sentences how another thread could hand you a prompt."},
    {"thread-skills", "Skill list",
     "Shows the Tessaren skills installed in the workspace, grouped by what they are for.",
     "List the Tessaren skills installed in this workspace (their folders under ~/.claude/skills), group them by "
     "what they are for (workspace, editor, desktop, AI threads, sign-ins) and pick the three you would use first "
     "on a new project, with one sentence each on why."},
    {"thread-webapp", "Tiny web app",
     "Shows an agent building, testing and opening a tiny to-do web app in the workspace.",
     "Build a tiny to-do web app in ~/project/todo: one HTML page, one small server with an in-memory list and a "
     "JSON API to add, list and remove items. Start it on a free port, test the API with curl, open the page in a "
     "Tessaren browser window and tell me how to run it again later."},
    {"thread-settings", "Settings tour",
     "Shows Tessaren's small settings stores and what each key does, changing nothing.",
     "Walk me through Tessaren's small settings stores with the tessaren-key-values skill: read the AI-threads "
     "settings and the set-up flags, explain what each key does in one line, and tell me which route would change "
     "one of them. Read only: change nothing."},
};

std::string text_member_or(const nlohmann::json& record, const char* name, const std::string& fallback) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::span<const BuiltinSample> builtin_sample_prompts() { return kBuiltinSamples; }

std::vector<PromptEntry> read_prompt_file(std::string_view file_name) {
  auto text = base::read_text_file(base::dirs_path(file_name));
  if (!text || !base::is_valid_utf8(*text)) return {};
  std::string_view body = *text;
  if (body.size() > 2) body = base::strip_bom(body);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    base::log("[control] {} is not valid JSON ({}), ignoring it", file_name, e.what());
    return {};
  }
  std::vector<PromptEntry> entries;
  if (!doc.is_array()) return entries;
  for (const auto& record : doc) {
    if (!record.is_object()) continue;
    const auto id_member = record.find("id");
    if (id_member == record.end() || !id_member->is_string()) continue;
    const std::string id(base::trim_white_space(id_member->get_ref<const std::string&>()));
    if (id.empty()) continue;
    entries.push_back(PromptEntry{.id = id,
                                  .label = text_member_or(record, "label", id),
                                  .blurb = text_member_or(record, "blurb", {}),
                                  .prompt = text_member_or(record, "prompt", {})});
  }
  return entries;
}

std::vector<PromptEntry> sample_prompt_overlay() {
  std::vector<PromptEntry> merged = read_prompt_file(kRemotePromptsFile);
  for (auto& local : read_prompt_file(kLocalPromptsFile)) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const PromptEntry& e) { return e.id == local.id; });
    if (same != merged.end()) {
      *same = std::move(local);
    } else {
      merged.push_back(std::move(local));
    }
  }
  return merged;
}

std::vector<SamplePromptRow> sample_prompts_effective() {
  std::vector<SamplePromptRow> rows;
  for (const BuiltinSample& sample : kBuiltinSamples) {
    rows.push_back({std::string(sample.id), std::string(sample.label), std::string(sample.blurb)});
  }
  for (auto& entry : sample_prompt_overlay()) {
    auto same = std::find_if(rows.begin(), rows.end(), [&](const SamplePromptRow& row) { return row.id == entry.id; });
    if (same != rows.end()) {
      same->label = std::move(entry.label);
      same->blurb = std::move(entry.blurb);
    } else {
      rows.push_back({std::move(entry.id), std::move(entry.label), std::move(entry.blurb)});
    }
  }
  return rows;
}

std::optional<std::string> sample_prompt_body(std::string_view id) {
  for (auto& entry : sample_prompt_overlay()) {
    if (entry.id == id && !base::trim_white_space(entry.prompt).empty()) return std::move(entry.prompt);
  }
  return std::nullopt;
}

base::Slot<RemotePromptRefresh>& remote_prompt_refresh() {
  // One install point for the whole process: entry/ installs the real remote prompt refresh here.
  static base::Slot<RemotePromptRefresh> slot(base::unavailable, RemotePromptRefresh{});
  return slot;
}
TD_LIST_SLOT(ai, remote_prompt_refresh);

boost::asio::awaitable<RemotePromptList> refresh_remote_sample_prompts(std::uint64_t min_interval_seconds) {
  auto refresh = remote_prompt_refresh().get();
  auto call = [refresh, min_interval_seconds] { return refresh->refresh(min_interval_seconds); };
  co_return co_await base::post_blocking("sample-prompts-refresh", std::move(call));
}

}  // namespace td::ai
