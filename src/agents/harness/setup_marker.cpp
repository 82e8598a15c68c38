/*
 * Reads and writes the JSON marker that records how far the agent set-up stage got on a machine.
 * The file is the only state: a missing one means never presented, present() creates it with
 * `done` false, setup_done() replaces it with the final choice, and setup_reset() removes it.
 * setup_state() turns whatever is stored into an answer of fixed shape.
 */
#include "agents/harness/setup_marker.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "shell/app_shell.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

// The whole file replaced at once (written beside it and renamed), compact: a write cut short
// never leaves a torn marker that would read as never presented.
std::expected<void, std::string> write_marker(std::string_view machine, const json& marker) {
  return base::write_file_atomic(setup_marker_path(machine), marker.dump());
}

// Only a JSON `true` counts; 1, "true" and a missing member all read as false. The contains test
// has to come before the index, since indexing a const object with an absent key is undefined.
bool member_true(const json& value, const char* name) {
  return value.is_object() && value.contains(name) && value[name].is_boolean() && value[name].get<bool>();
}

}  // namespace

// The empty name and "default" share one file. '@' is not allowed in a machine name.
std::filesystem::path setup_marker_path(std::string_view machine) {
  if (machine.empty() || machine == "default") return base::dirs_path("agent-harnesses.json");
  return base::dirs_path(fmt::format("agent-harnesses@{}.json", machine));
}

// An unreadable file and one that is not JSON both give none, so callers treat either as never
// presented.
std::optional<json> read_marker(std::string_view machine) {
  auto text = base::read_text_file(setup_marker_path(machine));
  if (!text) return std::nullopt;
  json value = json::parse(base::strip_bom(*text), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

json setup_state(std::string_view machine) {
  const auto marker = read_marker(machine);
  if (!marker) {
    return {{"agents", json::array()}, {"at", nullptr}, {"done", false}, {"ok", true}, {"presented", false},
            {"skipped", false}};
  }
  // The file's existence is what makes `presented` true; its content is not trusted to be an
  // object. The marker from present() has no `agents`, so that member falls back to an empty list
  // here.
  const bool object = marker->is_object();
  return {{"agents", object && marker->contains("agents") ? (*marker)["agents"] : json::array()},
          {"at", object && marker->contains("at") ? (*marker)["at"] : json()},
          {"done", member_true(*marker, "done")},
          {"ok", true},
          {"presented", true},
          {"skipped", member_true(*marker, "skipped")}};
}

// Skipping also sets `done`, so a skipped stage is not begun again by present(). A body that is
// null or no object counts as finished with no agents chosen.
VerbAnswer setup_done(std::string_view machine, const json& body, const base::Clock& clock) {
  const bool skipped = member_true(body, "skipped");
  json agents = json::array();
  if (body.is_object() && body.contains("agents") && body["agents"].is_array()) {
    for (const json& item : body["agents"]) {
      // Keeps the order sent and drops what the table does not know: ["codex", "foo", 3] becomes
      // ["codex"].
      if (item.is_string() && find(item.get_ref<const std::string&>()) != nullptr) agents.push_back(item);
    }
  }
  const json marker = {{"agents", agents}, {"at", unix_now(clock)}, {"done", true}, {"presented", true},
                       {"skipped", skipped}};
  if (auto written = write_marker(machine, marker); !written) {
    return std::unexpected(Refused{RefusedCode::marker_unwritten, "write marker: " + written.error()});
  }
  return json{{"agents", agents}, {"done", true}, {"ok", true}, {"skipped", skipped}};
}

json setup_reset(std::string_view machine) {
  std::error_code ec;
  // The error_code overload does not throw, and a file that is already gone is no error, so
  // resetting twice gives the same answer.
  std::filesystem::remove(setup_marker_path(machine), ec);
  return {{"done", false}, {"ok", true}, {"presented", false}};
}

VerbAnswer present(const std::shared_ptr<shell::AppShell>& app, bool manage, std::string_view machine,
                   const base::Clock& clock) {
  const auto marker = read_marker(machine);
  json answer;
  // A finished marker is left alone: writing the fresh one over it would lose `done` and the
  // chosen agents. An unfinished one is rewritten with a new time.
  if (marker && member_true(*marker, "done")) {
    answer = {{"done", true}, {"ok", true}, {"presented", true}};
  } else {
    const json fresh = {{"at", unix_now(clock)}, {"done", false}, {"presented", true}};
    if (auto written = write_marker(machine, fresh); !written) {
      return std::unexpected(Refused{RefusedCode::marker_unwritten, "write marker: " + written.error()});
    }
    answer = {{"done", false}, {"ok", true}, {"presented", true}};
  }
  bool emitted = false;
  // The event goes out after the marker is in place. Without an app, or when emit throws, the verb
  // still succeeds and just reports `emitted` false.
  if (app) {
    try {
      app->emit("agent-setup", {{"active", true}, {"machine", machine}, {"manage", manage}, {"stamp", clock.unix_ms()}});
      emitted = true;
    } catch (const std::exception&) {
      emitted = false;
    }
  }
  answer["emitted"] = emitted;
  answer["manage"] = manage;
  answer["machine"] = machine;
  return answer;
}

}  // namespace td::agents::harness
