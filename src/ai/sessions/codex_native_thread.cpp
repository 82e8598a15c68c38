#include "ai/sessions/codex_native_thread.h"

#include "ai/sessions/workspace_scripts.h"
#include "ai/sessions/scripts.h"
#include "base/base64.h"

namespace td::ai {

std::string_view codex_native_thread_program() { return codex_native_thread_script_source(); }

boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> codex_native_thread(const SessionScriptRunner& scripts,
                                                                                   nlohmann::json request,
                                                                                   std::chrono::milliseconds limit) {
  using nlohmann::json;
  // The program goes in on standard input and the request as one base64 word, so no name or
  // resource can change the command, and no program file is left where another user could swap it.
  const std::string command =
      python_pipe_command(codex_native_thread_program()) + " " + base::base64_encode(request.dump(-1, ' ', false, json::error_handler_t::replace));
  const auto output =
      co_await run_session_script(scripts, "codex native thread", command, limit);
  if (!output) {
    co_return std::unexpected(Refusal{RefusalCode::codex_name_unconfirmed,
                                      "Codex rename could not be confirmed in 25 s; read the native name before "
                                      "retrying"});
  }
  if (!*output) co_return std::unexpected(Refusal{RefusalCode::codex_name_not_run, output->error()});
  json answer = json::parse(last_output_line(**output), nullptr, false);
  if (!answer.is_object()) co_return std::unexpected(Refusal{RefusalCode::codex_name_no_answer, "velk-codex gave no answer"});
  co_return answer;
}

}  // namespace td::ai
