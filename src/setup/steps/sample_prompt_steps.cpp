#include "setup/steps/sample_prompt_steps.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/sample_prompts.h"
#include "base/port_config.h"
#include "net/http_client.h"

namespace td::setup {

namespace {

using nlohmann::json;


constexpr const char* kRunPromptRoute = "/ai-threads/run-prompt";

bool delivered(const json& answer) {
  const auto it = answer.find("delivered_to");
  if (it == answer.end() || it->is_null()) return false;
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

}  // namespace

std::span<const SampleRow> builtin_samples() { return ai::builtin_sample_prompts(); }

bool deliver_sample_via_ai_threads(const std::string& prompt, const std::string& title, WslStepLog& log) {
  const base::PortConfig ports = base::PortConfig::load();
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", ports.control, kRunPromptRoute);
  request.headers.add("Content-Type", "application/json");
  request.body = json{{"new", true}, {"prompt", prompt}, {"submit", true}, {"name", title}}.dump();
  request.protocols = "http";
  request.follow_redirects = false;
  request.timeout = kRunPromptLimit;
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

void sample_progress_done(const shell::AppHandle& app, bool ok, const std::string& text, const std::string& title,
                          const base::Clock& clock) {
  if (app) {
    app->emit("sample-progress", json{{"step", 5}, {"total", 5}, {"text", text}, {"percent", 100}, {"label", title},
                                      {"done", true}, {"ok", ok}});
  }
  sample_debug(app, fmt::format("DONE ok={} {}", ok, text), clock);
}

StepResult sample_prompt_action(const base::Clock& clock, const shell::AppHandle& app, const std::string& id) {
  const auto samples = builtin_samples();
  const auto row = std::find_if(samples.begin(), samples.end(), [&](const SampleRow& r) { return r.id == id; });
  const bool known = row != samples.end();
  const std::string title = known ? std::string(row->label) : std::string("unknown");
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

  WslStepLog log(id, app, clock);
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
                       title, clock);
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
