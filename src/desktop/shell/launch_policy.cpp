/*
 * Decides whether the program starts at login and keeps that decision in a JSON policy file that
 * outlives the process. A choice by the user outranks the automatic setting that `step` makes when
 * the computer joins the mesh. `start_watch` polls the mesh status and feeds what it learns to
 * `step`; `set_by_user` and `sync` serve the Settings side. Decisions are saved to the policy file
 * first and then applied to the marker file and the autostart entry. Load, change and save happen
 * under one recursive lock, because `save_launch_policy` takes it again inside callers that
 * already hold it.
 */
#include "desktop/shell/launch_policy.h"

#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/desktop_entry.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;

constexpr std::string_view kPolicyFile = "launch-on-boot-policy.json";

std::string utc_text(std::time_t now) {
  std::tm tm{};
  // `gmtime_r` fills the caller's `tm`, so threads formatting times at once share no static
  // buffer.
  gmtime_r(&now, &tm);
  // A four-digit year gives 25 characters and the terminator, which fits in 40.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}

// RFC 3339 in UTC with "+00:00" and the fraction of a second in 0, 3, 6 or 9 digits, as few as
// hold it exactly.
std::string utc_text_with_fraction(base::WallTime when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // Floor, not truncation, keeps the remainder non-negative for times before the epoch: -0.25 s
  // becomes second -1 plus 750,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const long long nanos = (since - seconds).count();
  std::string text = utc_text(static_cast<std::time_t>(seconds.count()));
  // Cuts the six characters of "+00:00" so that the fraction can go between the seconds and the
  // offset, which the return puts back.
  text.resize(text.size() - 6);
  if (nanos % 1'000'000'000 != 0) {
    // Tries the shortest exact form first: 250,000,000 ns gives ".250", 250,000 ns gives ".000250"
    // and 1,500 ns needs all nine digits, ".000001500".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

// Every writer loads, changes and rewrites the whole file; one at a time.
std::recursive_mutex& policy_mutex() {
  // The start-at-login file is one per user, so one lock for every writer in the process.
  static std::recursive_mutex mutex;
  return mutex;
}

// A null `user_choice` counts as no choice, just like a missing one.
bool has_user_choice(const json& policy) {
  return policy.contains("user_choice") && !policy["user_choice"].is_null();
}

// The type is checked before `get<bool>`, which would throw on another type; a hand-edited or
// damaged value reads as false.
bool flag(const json& policy, const char* key) {
  return policy.contains(key) && policy[key].is_boolean() && policy[key].get<bool>();
}

// The user's boolean wins in both directions: `user_choice` false with `auto_on` true gives false.
// `auto_on` counts when there is no boolean choice.
bool effective(const json& policy) {
  if (policy.contains("user_choice") && policy["user_choice"].is_boolean()) return policy["user_choice"].get<bool>();
  return flag(policy, "auto_on");
}

// Start at login on or off: the marker first, then the desktop's autostart entry.
void apply_start_at_login(bool on) {
  (void)base::write_file_atomic(base::dirs_path("launch-on-boot"), on ? "1" : "0", 0644);
  shell::linux_autostart_apply(on);
}

void tell(const shell::AppHandle& app, const json& policy) {
  if (!app) return;
  app->emit("launch-on-boot-changed", {{"enabled", effective(policy)}, {"note", launch_policy_note(policy)}});
}

}  // namespace

// The boundaries keep a reference to `clock`, so it must outlive them. The 1,860,000 ms limit on
// `notify_user` is 60 s longer than the 1,800 s the question in `step` stays open, which leaves
// room for a late answer to come back.
LaunchPolicy::Boundaries LaunchPolicy::bridge_app(base::Clock& clock) {
  return Boundaries{
      .clock = clock,
      .mesh_status = [](const json& args) { return bridge::send_verb_timeout("desktop_mesh_status", args, std::chrono::milliseconds(15000)); },
      .notify_user = [](const json& args) { return bridge::send_verb_timeout("notify_user", args, std::chrono::milliseconds(1860000)); },
  };
}

std::string LaunchPolicy::now_rfc3339() const {
  return utc_text(std::chrono::system_clock::to_time_t(boundaries_.clock.wall_now()));
}

// A missing file, broken JSON and JSON that is not an object all come back as an empty object, so
// callers can read and set members without checking. The `false` passed to `parse` turns a syntax
// error into a discarded value instead of an exception.
json load_launch_policy() {
  auto text = base::read_text_file(base::dirs_path_pub(kPolicyFile));
  if (!text) return json::object();
  json policy = json::parse(*text, nullptr, false);
  if (policy.is_discarded() || !policy.is_object()) return json::object();
  return policy;
}

std::string launch_policy_note(const json& policy) {
  if (has_user_choice(policy)) return "";
  // The note needs both the date and `auto_on`. The first ten characters of the timestamp are the
  // date: "2031-04-05T06:07:08+00:00" gives "2031-04-05".
  if (policy.contains("auto_at") && policy["auto_at"].is_string() && flag(policy, "auto_on")) {
    return fmt::format(
        "Turned on automatically on {} because this computer joined your Velk mesh, so your other machines can reach it.",
        policy["auto_at"].get<std::string>().substr(0, 10));
  }
  return "";
}

void save_launch_policy(json policy) {
  if (!policy.is_object()) policy = json::object();
  // `effective` and `note` are derived again on each save, so code that reads the file directly,
  // such as the launch-on-boot route, gets them in step with the other members.
  policy["effective"] = effective(policy);
  policy["note"] = launch_policy_note(policy);
  std::lock_guard lock(policy_mutex());
  (void)base::write_file_atomic(base::dirs_path_pub(kPolicyFile), policy.dump(2), 0644);
}

// Joined means enabled, in mode "direct" or "relay", and with at least one trusted node. An
// enabled mesh with an empty node list therefore counts as not joined, and so does a status with
// an unexpected shape.
bool mesh_joined(const json& status) {
  if (!status.is_object()) return false;
  if (!(status.contains("enabled") && status["enabled"] == true)) return false;
  if (!(status.contains("mode") && (status["mode"] == "direct" || status["mode"] == "relay"))) return false;
  const auto trust = status.find("trust");
  if (trust == status.end() || !trust->is_object()) return false;
  const auto nodes = trust->find("nodes");
  if (nodes == trust->end() || !nodes->is_array()) return false;
  for (const auto& node : *nodes) {
    if (node.is_object() && node.contains("state") && node["state"] == "trusted") return true;
  }
  return false;
}

void LaunchPolicy::set_by_user(bool on) {
  {
    // The lock spans load to save, so a change that `step` makes at the same time is not
    // overwritten with older content.
    std::lock_guard lock(policy_mutex());
    json policy = load_launch_policy();
    policy["user_choice"] = on;
    policy["user_at"] = utc_text_with_fraction(boundaries_.clock.wall_now());
    save_launch_policy(policy);
  }
  base::log("[launch-on-boot] the user chose {} in Settings (remembered; Tessaren never changes it)", on ? "ON" : "OFF");
  apply_start_at_login(on);
}

json LaunchPolicy::sync(bool stored) {
  std::lock_guard lock(policy_mutex());
  json policy = load_launch_policy();
  // A setting stored before the policy file existed was the user's own.
  if (stored && !std::filesystem::exists(base::dirs_path_pub(kPolicyFile))) {
    // Reached when the setting was on and there is no policy file. With `stored` false nothing is
    // written, so joining a mesh later can still turn the start on. The saved file keeps this
    // branch from running at the next start.
    policy["user_choice"] = true;
    policy["user_at"] = "before the mesh policy";
    save_launch_policy(policy);
  }
  const bool on = effective(policy);
  apply_start_at_login(on);
  // A choice of "off" still reports "user"; "mesh" means on without a choice, "default" means off
  // without one.
  const std::string source = has_user_choice(policy) ? "user" : on ? "mesh" : "default";
  return {{"enabled", on}, {"note", launch_policy_note(policy)}, {"source", source}};
}

// Acts on changes of membership and does nothing when the state is already settled. The lock is a
// `unique_lock` so that it can be released before the toast and before the question, which can
// stay open for half an hour.
void LaunchPolicy::step(const shell::AppHandle& app, bool joined) {
  std::unique_lock lock(policy_mutex());
  json policy = load_launch_policy();
  // The last known membership comes from the file, so a change that happened while the program was
  // not running is noticed as well.
  const bool previous = policy.contains("mesh_joined") && policy["mesh_joined"].is_boolean() && policy["mesh_joined"].get<bool>();
  const bool chosen = has_user_choice(policy);
  if (previous != joined) {
    policy["mesh_joined"] = joined;
    save_launch_policy(policy);
  }
  if (joined && !chosen) {
    // `auto_on` stays set after the mesh is left, so a computer that joins again gets no second
    // toast.
    if (flag(policy, "auto_on")) return;
    policy["auto_on"] = true;
    policy["auto_at"] = now_rfc3339();
    policy["leave_asked"] = false;
    save_launch_policy(policy);
    lock.unlock();
    apply_start_at_login(true);
    base::log("[launch-on-boot] this computer joined a Velk mesh: start at sign-in turned ON (said so in a toast and in Settings)");
    if (app) {
      app->emit("td-toast", {{"type", "info"},
                             {"message", "Tessaren will now start when you sign in, so your other machines can reach this "
                                         "one. Change it in Settings > Startup."},
                             {"duration", 12000}});
    }
    tell(app, load_launch_policy());
    return;
  }
  // Goes on just for the step from joined to not joined, with the start turned on automatically,
  // no choice made and no question asked yet. The new membership was saved above, so the next poll
  // finds `previous` false and returns here.
  if (!(previous && !joined && !chosen && flag(policy, "auto_on") && !flag(policy, "leave_asked"))) return;
  // Recorded before asking, so the question is never repeated.
  policy["leave_asked"] = true;
  save_launch_policy(policy);
  // Holding the lock while the question is open would block `set_by_user` and `sync` for as long
  // as it takes to answer.
  lock.unlock();
  base::log("[launch-on-boot] this computer left the Velk mesh: asking once whether to keep starting at sign-in");
  const json question = {
      {"title", "Keep starting Tessaren when you sign in?"},
      {"body", "This computer left your Velk mesh. Tessaren was set to start at sign-in so your other machines could "
               "reach it."},
      {"scenario", "reminder"},
      {"buttons", json::array({{{"label", "Keep it on"}}, {{"label", "Turn it off"}}})},
      {"wait", true},
      {"timeoutSec", 1800},
      {"focus", {{"host", true}}},
      {"reason", "Tessaren asks once whether to keep starting at sign-in after this computer left the mesh"},
  };
  const auto answer = boundaries_.notify_user(question);
  // Without a usable answer no choice is recorded, and the start at login stays on.
  if (!answer || !answer->is_object() || !answer->contains("action") || !(*answer)["action"].is_string()) return;
  const std::string action = (*answer)["action"].get<std::string>();
  // The button's label is also the answer's value, so this text must match the label above
  // exactly. Any other action counts as keeping it on.
  const bool keep = action != "Turn it off";
  json saved;
  {
    std::lock_guard again(policy_mutex());
    // Loads again, because `policy` dates from before the question and other writers may have
    // saved since.
    saved = load_launch_policy();
    saved["user_choice"] = keep;
    saved["user_at"] = now_rfc3339();
    save_launch_policy(saved);
  }
  apply_start_at_login(keep);
  base::log("[launch-on-boot] after leaving the mesh the user chose: {}", action);
  tell(app, load_launch_policy());
}

// The task captures `this` and its loop has no exit, so the object must live as long as the task
// runs.
void LaunchPolicy::start_watch(const shell::AppHandle& app) {
  base::spawn_task("launch-on-boot watch", [this, app]() -> boost::asio::awaitable<void> {
    co_await boundaries_.clock.sleep_for(options_.first_poll);
    for (;;) {
      auto poll = [this, app] {
        const auto status = boundaries_.mesh_status(
            {{"reason", "Tessaren checks whether this computer is in your Velk mesh (to start at sign-in)"}});
        // A failed status call is skipped rather than read as "not joined", so an unreachable
        // bridge does not raise the question.
        if (status) step(app, mesh_joined(*status));
      };
      // `step` does file work and may wait for an answer, so it runs as blocking work. Awaiting it
      // keeps polls from overlapping, and the pause starts when the poll has ended.
      co_await base::post_blocking("launch-on-boot poll", std::move(poll));
      co_await boundaries_.clock.sleep_for(options_.poll_every);
    }
  });
}

}  // namespace td::desktop::parts
