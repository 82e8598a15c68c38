#pragma once

// Codex's launcher in the workspace as the conversation-name writer (codex_native_thread) reaches
// it: the request the writer sends, decoded from its command, goes to the test's handler, whose
// answer is the launcher's last output line. Every other script runs as before.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/base64.h"
#include "base/slot.h"
#include "ai/installed_session_scripts.h"

namespace td::ai::testing_fakes {

class CodexNamesFake {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

  explicit CodexNamesFake(Handler handler)
      : install_(td::ai::testing::session_script_slot(), [handler = std::move(handler)](SessionScriptRunner& runner) {
          runner.run = [handler, before = runner.run](std::string name, std::string command,
                                                      std::chrono::milliseconds limit)
              -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
            if (name != "codex native thread") co_return co_await before(std::move(name), std::move(command), limit);
            // The request travels as the command's last word, base64 encoded.
            const auto decoded = base::base64_decode(command.substr(command.rfind(' ') + 1));
            const nlohmann::json request = nlohmann::json::parse(decoded.value_or(""), nullptr, false);
            co_return workspace::ExecResult(handler(request).dump() + "\n");
          };
        }) {}

 private:
  base::ScopedInstall<SessionScriptRunner> install_;
};

}  // namespace td::ai::testing_fakes
