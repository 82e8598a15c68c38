#pragma once

// The Claude conversations' transcripts in a fixture home, read by the delivery's proof as the
// workspace would read them: the prompt scans (the snapshot before the typing, the search for the
// prompt after it) and the conversation listing run through the workspace's exec in real bash and
// python3. A stand-in chat box that takes a prompt makes its conversation's transcript gain it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/jobs/panel_rows.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/base64.h"
#include "base/slot.h"
#include "fixture_home.h"
#include "support/fresh_session_caches.h"
#include "ai/installed_session_scripts.h"

namespace td::ai::testing {

class TranscriptHome {
 public:
  // The scans the exec ran, in order: "snapshot #n" for the n-th snapshot taken, "gained #n" for a
  // search for the prompt since it ("gained ?" for a token no snapshot made).
  using Scans = std::vector<std::string>;

  TranscriptHome() {
    td::test::fresh_disk_sessions();
    td::ai::testing::session_script_slot().install(runner());
  }
  // The exec lets go of the home first, so that the home's own clean-up runs.
  ~TranscriptHome() {
    td::ai::testing::session_script_slot().reset();
    td::test::fresh_disk_sessions();
  }
  TranscriptHome(const TranscriptHome&) = delete;
  TranscriptHome& operator=(const TranscriptHome&) = delete;

  // The runner a delivery is handed to scan and list the transcripts of this home.
  SessionScriptRunner runner() const {
    return SessionScriptRunner{
        .exec = [state = state_](const std::string& command) {
          state->note(command);
          return state->home.run(command);
        },
        .exec_streamed = [state = state_](const std::string& command, std::chrono::milliseconds) {
          return state->home.run(command);
        }};
  }

  std::filesystem::path transcript(const std::string& sid) const {
    return state_->home.home() / ".claude/projects/-work" / (sid + ".jsonl");
  }
  // A conversation with one earlier turn, titled when `title` is not empty.
  void start(const std::string& sid, const std::string& title = "") const {
    std::string text = turn("an earlier turn of " + sid);
    if (!title.empty()) text += nlohmann::json{{"type", "ai-title"}, {"aiTitle", title}}.dump() + "\n";
    state_->home.put(".claude/projects/-work/" + sid + ".jsonl", text);
  }
  // The conversation's transcript takes the prompt as its next user turn.
  void gain(const std::string& sid, const std::string& prompt) const {
    std::ofstream out(transcript(sid), std::ios::app | std::ios::binary);
    out << turn(prompt);
  }

  Scans scans() const {
    std::lock_guard lock(state_->mutex);
    return state_->scans;
  }
  int snapshots() const {
    std::lock_guard lock(state_->mutex);
    return state_->snapshots;
  }
  void clear() const {
    std::lock_guard lock(state_->mutex);
    state_->scans.clear();
    state_->snapshots = 0;
  }
  // Called with each scan's record as it runs.
  void on_scan(std::function<void(const std::string&)> seen) const {
    std::lock_guard lock(state_->mutex);
    state_->seen = std::move(seen);
  }

 private:
  static std::string turn(const std::string& text) {
    return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
  }

  struct State {
    FixtureHome home;
    std::mutex mutex;
    Scans scans;
    int snapshots = 0;
    std::map<std::string, int> tokens;  // snapshot token -> its number
    std::function<void(const std::string&)> seen;

    // A prompt scan is `echo <base64> | base64 -d | bash`, the program run as `python3 - <base64
    // arguments>`: the arguments tell the snapshot (a token) from the search (a token and a needle).
    void note(const std::string& command) {
      const auto args = scan_arguments(command);
      if (!args || !args->contains("token")) return;
      const std::string token = (*args)["token"].get<std::string>();
      std::string record;
      std::function<void(const std::string&)> tell;
      {
        std::lock_guard lock(mutex);
        if (args->contains("needle")) {
          const auto it = tokens.find(token);
          record = "gained " + (it == tokens.end() ? std::string("?") : "#" + std::to_string(it->second));
        } else {
          ++snapshots;
          tokens[token] = snapshots;
          record = "snapshot #" + std::to_string(snapshots);
        }
        scans.push_back(record);
        tell = seen;
      }
      if (tell) tell(record);
    }

    static std::optional<nlohmann::json> scan_arguments(const std::string& command) {
      constexpr std::string_view kEcho = "echo ";
      if (!command.starts_with(kEcho)) return std::nullopt;
      const std::size_t end = command.find(' ', kEcho.size());
      const auto wrapped = base::base64_decode(std::string_view(command).substr(kEcho.size(), end - kEcho.size()));
      if (!wrapped) return std::nullopt;
      constexpr std::string_view kPython = "python3 - ";
      const std::size_t at = wrapped->find(kPython);
      if (at == std::string::npos) return std::nullopt;
      const std::size_t from = at + kPython.size();
      const std::size_t to = wrapped->find(' ', from);
      if (to == std::string::npos) return std::nullopt;
      const auto text = base::base64_decode(std::string_view(*wrapped).substr(from, to - from));
      if (!text) return std::nullopt;
      nlohmann::json args = nlohmann::json::parse(*text, nullptr, false);
      if (!args.is_object()) return std::nullopt;
      return args;
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The evidence poll over a TranscriptHome: two scans, 5 ms apart.
inline constexpr EvidenceOptions kTranscriptEvidence{.tries = 2, .gap = std::chrono::milliseconds(5)};

}  // namespace td::ai::testing
