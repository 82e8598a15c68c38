/*
 * Keeps small state files and turns them into telemetry events and into extra fields for the
 * update check. Events go out through Sender, with marker files or a "sent" record to hold back
 * repeats, while hardware_for_update_check and health_for_update_check hand their data back to the
 * caller as JSON. The prompt count and the update record are read and rewritten under a lock on
 * their own path, so two writers cannot lose each other's change.
 */
#include <filesystem>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/port_config.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {

using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::uint64_t read_count_file(const std::filesystem::path& path) {
  auto text = base::read_text_file(path);
  return text ? detail::read_count(*text) : 0;
}

// A missing, broken or non-object file gives an empty object, so callers can test members without
// checking the file first.
json read_object(const std::filesystem::path& path) {
  auto file = base::read_json_file(path);
  return file.state == base::JsonFile::State::ok && file.value.is_object() ? file.value : json::object();
}

}  // namespace

void set_ai_state(Sender& sender, const std::vector<std::string>& installed,
                  const std::vector<std::string>& signed_in) {
  json state = json::object();
  state["ai_installed"] = joined(installed);
  state["ai_signed_in"] = joined(signed_in);
  (void)base::write_file_atomic(base::dirs_path("telemetry-ai.json"), state.dump());
  // An id gets one event for as long as its marker file exists; signing out and in again sends
  // nothing new. The marker is written before the send, so a lost event is not repeated.
  for (const auto& id : signed_in) {
    const std::string marker = "telemetry-ai-signin-" + id + ".txt";
    if (detail::marker_exists(marker)) continue;
    detail::write_marker(sender, marker);
    sender.send("ai_signin", json{{"ai", s120(id)}});
  }
}

void ai_state_fields(json& fields) {
  auto file = base::read_json_file(base::dirs_path("telemetry-ai.json"));
  if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return;
  for (const char* key : {"ai_installed", "ai_signed_in"})
    if (file.value.contains(key) && file.value[key].is_string()) fields[key] = s120(file.value[key].get<std::string>());
}

void count_ai_prompt() {
  const auto path = base::dirs_path("telemetry-prompt-count.txt");
  // Two prompts at once must both be counted.
  auto lock = base::lock_file(path);
  auto text = base::read_text_file(path);
  const std::uint64_t next = (text ? detail::read_count(*text) : 0) + 1;
  (void)base::write_file_atomic(path, std::to_string(next));
}

void first_use(Sender& sender, const std::string& action) {
  const std::string marker = "telemetry-first-use-" + action + ".txt";
  if (detail::marker_exists(marker)) return;
  detail::write_marker(sender, marker);
  sender.send("first_use", json{{"action", s120(action)}});
}

void set_webview_gpu(const std::string& renderer, bool webgpu) {
  json doc = json::object();
  doc["webgl_renderer"] = std::string(base::utf8_prefix(renderer, 120));
  doc["webgpu"] = webgpu ? "yes" : "no";
  (void)base::write_file_atomic(base::dirs_path("telemetry-webview-gpu.json"), doc.dump());
}

// True means the file could be read, even if no field came of it; hardware_for_update_check takes
// that as the web view having reported.
bool webview_gpu_fields(json& fields) {
  auto file = base::read_json_file(base::dirs_path("telemetry-webview-gpu.json"));
  if (file.state != base::JsonFile::State::ok) return false;
  if (file.value.is_object()) {
    for (const char* key : {"webgl_renderer", "webgpu"}) {
      const auto it = file.value.find(key);
      if (it != file.value.end() && it->is_string() && !it->get<std::string>().empty()) fields[key] = s120(it->get<std::string>());
    }
  }
  return true;
}

std::optional<json> hardware_for_update_check(const Sender& sender) {
  const auto sent_path = base::dirs_path("telemetry-hardware-sent.txt");
  const std::uint64_t last = read_count_file(sent_path);
  json map = machine_hardware();
  const bool gpu_known = webview_gpu_fields(map);
  map["gpu_pref"] = s120(base::gpu::preference());
  const bool gpu_sent = detail::marker_exists("telemetry-hardware-sent-webview.txt");
  const std::uint64_t now_s = sender.now_ms() / 1000;
  const bool clock_valid = now_s > 0;
  // The 72,000 seconds are 20 hours: with last at 1,000,000 the data is due from 1,072,000 on. A
  // clock set back behind last gives 0 rather than a wrapped unsigned difference. GPU data not
  // sent before does not wait for the interval.
  const bool due = (gpu_known && !gpu_sent) || (clock_valid && (now_s > last ? now_s - last : 0) >= 72'000);
  // Past this point the turn is used up: the records are written before the caller gets the map.
  // Without a valid clock a 0 is stored, so the next valid reading makes the data due again.
  if (!due) return std::nullopt;
  (void)base::write_file_atomic(sent_path, std::to_string(clock_valid ? now_s : 0));
  if (gpu_known) (void)base::write_file_atomic(base::dirs_path("telemetry-hardware-sent-webview.txt"), "1");
  return map;
}

boost::asio::awaitable<json> health_for_update_check() {
  json map = json::object();
  // Before setup is done the map stays empty and the prompt count is not reset, so those prompts
  // show up in a later check.
  if (!setup_done()) co_return map;
  json ports = read_object(base::dirs_path("ports.json"));
  std::uint64_t port = 7380;
  if (ports.contains("code_server") && ports["code_server"].is_number_unsigned()) port = ports["code_server"].get<std::uint64_t>();
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  request.protocols = "http";
  request.timeout = std::chrono::seconds(3);
  request.connect_timeout = std::chrono::seconds(3);
  // A redirect is not followed, and its 3xx status lies outside 200 to 299, so it reports "no".
  request.follow_redirects = false;
  // Another account's listener on the editor's port is no working workspace.
  request.check_connection = net::loopback_distrust;
  auto probe = [request] { return net::fetch(request); };
  auto answer = co_await base::post_blocking("telemetry-health-probe", std::move(probe));
  map["workspace_ok"] = answer && answer->status >= 200 && answer->status <= 299 ? "yes" : "no";
  // Reading and resetting share the lock that count_ai_prompt takes, so a prompt lands either in
  // this count or in the next. map is captured by reference, which works because the coroutine
  // awaits the task before it returns map.
  auto read_fields = [&map] {
    const auto count_path = base::dirs_path("telemetry-prompt-count.txt");
    auto lock = base::lock_file(count_path);
    map["ai_prompts_since_last_check"] = s120(read_count_file(count_path));
    (void)base::write_file_atomic(count_path, "0");
    ai_state_fields(map);
    panic_fields(map, true);
  };
  co_await base::post_blocking("telemetry-health-fields", std::move(read_fields));
  co_return map;
}

// A state is sent once per target version, under a key such as "applied:1.4.0"; "failed" is
// exempt, so a repeated failure is reported again. The "applying" state also saves both versions
// for update_after_launch to judge later.
void update_event(Sender& sender, const std::string& state, const std::string& from_version,
                  const std::string& to_version, const std::optional<std::string>& error) {
  const auto path = base::dirs_path("telemetry-update.json");
  {
    auto lock = base::lock_file(path);
    json doc = read_object(path);
    const std::string key = state + ":" + to_version;
    if (!doc.contains("sent") || !doc["sent"].is_object()) doc["sent"] = json::object();
    if (state != "failed" && doc["sent"].contains(key)) return;
    doc["sent"][key] = true;
    if (state == "applying") doc["applying"] = json{{"from", from_version}, {"to", to_version}};
    (void)base::write_file_atomic(path, doc.dump());
  }
  json fields = {{"state", s120(state)}, {"from_version", s120(from_version)}, {"to_version", s120(to_version)}};
  // Redaction sees the whole text before s120 shortens it.
  if (error) fields["error"] = s120(detail::without_private(*error));
  sender.send("update", fields);
}

// Settles an update that update_event recorded as "applying". The entry is cleared before the
// versions are compared, so one attempt is judged once; a current version that matches neither
// side ends it without an event.
void update_after_launch(Sender& sender, const std::string& current_version) {
  const auto path = base::dirs_path("telemetry-update.json");
  std::string from, to;
  {
    auto lock = base::lock_file(path);
    auto file = base::read_json_file(path);
    if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return;
    json doc = file.value;
    if (!doc.contains("applying") || !doc["applying"].is_object()) return;
    const json applying = doc["applying"];
    from = applying.contains("from") && applying["from"].is_string() ? applying["from"].get<std::string>() : "";
    to = applying.contains("to") && applying["to"].is_string() ? applying["to"].get<std::string>() : "";
    doc["applying"] = nullptr;
    (void)base::write_file_atomic(path, doc.dump());
  }
  // The lock is released by now, as update_event locks the same path itself.
  if (current_version == to) {
    update_event(sender, "applied", from, to, std::nullopt);
  } else if (current_version == from) {
    update_event(sender, "failed", from, to, "the installer ran but this version is still installed");
  }
}

}  // namespace td::telemetry
