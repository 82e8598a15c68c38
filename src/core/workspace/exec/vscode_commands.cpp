/*
 * Talks to the editor extension over loopback HTTP and reads the last opened folder from a file.
 * An editor command is POSTed directly first; if no connection was made or the status is outside
 * 2xx, curl sends the same document from inside the workspace. An untrusted listener, or a failure
 * after connecting, ends in an error instead. The exec check keeps its verdict in a shared store
 * with a time stamp, which the streamed commands overwrite when the route fails them.
 */
#include "core/workspace/exec/vscode_commands.h"

#include <fstream>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/code_server_probe.h"
#include "net/port_probe.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::workspace {

namespace {

using json = nlohmann::json;
using Kind = ExtensionFailure::Kind;

using base::trim;
using base::trim_end;

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Fallback: the same document POSTed by curl inside the workspace, through the exec route.
std::expected<std::string, std::string> command_through_workspace(std::string_view command,
                                                                  const std::string& document,
                                                                  const ExtensionSettings& s) {
  uint16_t port = velk_vscode_port_with(s);
  std::string line = vscode_command_curl_line(port, document);
  // The settings outlive the wait's job: the callers' are the program's or a copy the job holds.
  auto ran = base::wait_blocking_within("vscode command", s.command_fallback_limit, [line, s](std::stop_token stop) {
    return wsl_exec_velk_stoppable_with(s, line, std::move(stop));
  });
  if (!ran) {
    return std::unexpected(fmt::format("velk-vscode did not answer within {} (command {})",
                                       duration_form(s.command_fallback_limit), command));
  }
  // There are two layers of failure: an empty outer result means that the wait passed its limit,
  // the inner one holds the exec's own error.
  if (!*ran) return std::unexpected(ran->error());
  auto output = trim_end(**ran);
  std::string_view body, code;
  // Splits off the status that curl's -w option wrote as the last line: "{\"ok\":true}\n200" gives
  // the body {"ok":true} and the code 200. Output without a line feed is taken as the code alone,
  // with an empty body.
  if (auto nl = output.rfind('\n'); nl != std::string_view::npos) {
    body = trim(output.substr(0, nl));
    code = trim(output.substr(nl + 1));
  } else {
    code = trim(output);
  }
  // Judges just the last line of the body as JSON, so other text ahead of it does no harm:
  // "note\n{\"ok\":false}" still counts as an error answer.
  auto last_nl = body.rfind('\n');
  std::string last_line(trim(last_nl == std::string_view::npos ? body : body.substr(last_nl + 1)));
  bool error_answer = false;
  if (auto doc = json::parse(last_line, nullptr, false); !doc.is_discarded() && doc.is_object()) {
    auto ok = doc.find("ok");
    // Either sign is enough: "ok" being the boolean false, or an "error" key with whatever value,
    // even null. A missing or non-boolean "ok" is not a failure.
    error_answer = (ok != doc.end() && ok->is_boolean() && !ok->get<bool>()) || doc.contains("error");
  }
  // The code is still text here. 200 and 204 pass; 000, which curl writes when it got no response,
  // does not.
  if (code.starts_with("2") && !error_answer) return std::string(body);
  std::string shown = last_line.empty() ? std::string("no body") : last_line;
  base::log("[ai-threads] vscode_command '{}' FAILED (HTTP {}): {}", command, code, shown);
  return std::unexpected(fmt::format("velk-vscode rejected '{}' (HTTP {}): {}", command, code, shown));
}

}  // namespace

std::string untrusted_listener_text(uint16_t port) {
  return fmt::format("the listener on :{} is not inside the workspace machine", port);
}

std::expected<EditorHttpAnswer, std::string> editor_http(std::string_view path, const json& body,
                                                         std::chrono::milliseconds limit) {
  return editor_http(*extension_settings().get(), path, body, limit);
}

std::expected<EditorHttpAnswer, std::string> editor_http(const ExtensionSettings& settings, std::string_view path,
                                                         const json& body, std::chrono::milliseconds limit) {
  auto answer = editor_http_exchange(settings, path, body, limit);
  // This form keeps the text and drops the code; callers that must tell the kinds of failure apart
  // use editor_http_exchange.
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return std::move(*answer);
}

std::expected<EditorHttpAnswer, EditorHttpError> editor_http_exchange(std::string_view path, const json& body,
                                                                      std::chrono::milliseconds limit) {
  return editor_http_exchange(*extension_settings().get(), path, body, limit);
}

std::expected<EditorHttpAnswer, EditorHttpError> editor_http_exchange(const ExtensionSettings& s, std::string_view path,
                                                                      const json& body, std::chrono::milliseconds limit) {
  using Code = EditorHttpError::Code;
  uint16_t port = velk_vscode_port_with(s);
  // `limit` bounds the wait for the answer's head. The body has a stall limit of its own, so an
  // answer that keeps coming may take longer than `limit` in all.
  ExtensionExchange x{.method = "POST",
                      .port = port,
                      .path = std::string(path),
                      .json_body = body.dump(-1, ' ', false, json::error_handler_t::replace),
                      .head_limit = limit,
                      .stall_limit = s.body_stall_limit};
  auto answer = extension_exchange(*s.peers, x);
  if (!answer) {
    const auto& f = answer.error();
    switch (f.kind) {
      case Kind::untrusted:
        return std::unexpected(EditorHttpError{Code::untrusted, untrusted_listener_text(port)});
      case Kind::head_timeout:
        return std::unexpected(EditorHttpError{
            Code::no_answer, fmt::format("velk-vscode did not answer {} within {}", path, duration_form(limit))});
      case Kind::body:
      case Kind::stalled:
      case Kind::stopped:
        return std::unexpected(EditorHttpError{Code::body, fmt::format("velk-vscode {} body: {}", path, f.text)});
      // A connection that was never made lands here too, as transport.
      default:
        return std::unexpected(
            EditorHttpError{Code::transport, fmt::format("velk-vscode {} transport: {}", path, f.text)});
    }
  }
  // Every status comes back as an answer, 404 and 500 included; judging it is left to the caller.
  return EditorHttpAnswer{static_cast<uint16_t>(answer->status), std::move(answer->body)};
}

std::string vscode_command_document(std::string_view command, const std::optional<json>& args, bool nowait) {
  // The ordered form keeps the keys as inserted: command, args, nowait. Absent options leave their
  // key out, so "save" without args gives {"command":"save"}.
  nlohmann::ordered_json doc;
  doc["command"] = std::string(command);
  if (args) doc["args"] = *args;
  if (nowait) doc["nowait"] = true;
  // The replace handler puts a replacement character in place of invalid UTF-8, where the default
  // handler would throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string vscode_command_curl_line(uint16_t port, std::string_view document) {
  // The single quotes keep the shell from touching \n, which curl itself turns into a line feed,
  // and the doubled braces are fmt's escape for %{http_code}. command_through_workspace relies on
  // that last line to find the status. The quoting keeps the document one argument whatever
  // characters it holds.
  return fmt::format(
      "curl -s -m 6 -X POST http://127.0.0.1:{}/command -H 'Content-Type: application/json' -d {} -w "
      "'\\n%{{http_code}}'",
      port, base::shell_quote(document));
}

std::expected<std::string, std::string> vscode_command(std::string_view command, const std::optional<json>& args) {
  return vscode_command_opts(command, args, false);
}

std::expected<std::string, std::string> vscode_command_opts(std::string_view command,
                                                            const std::optional<json>& args, bool nowait) {
  // A copy held for the whole call, so the direct POST and the fallback work with the same ports
  // and limits.
  const ExtensionSettings settings = *extension_settings().get();
  return vscode_command_opts_with(settings, command, args, nowait);
}

std::expected<std::string, std::string> vscode_command_opts_with(const ExtensionSettings& s, std::string_view command,
                                                                 const std::optional<json>& args, bool nowait) {
  uint16_t port = velk_vscode_port_with(s);
  // Built once, so that the fallback sends the same bytes as the direct POST.
  std::string document = vscode_command_document(command, args, nowait);
  ExtensionExchange x{.method = "POST",
                      .port = port,
                      .path = "/command",
                      .json_body = document,
                      .total_limit = s.command_direct_limit};
  auto answer = extension_exchange(*s.peers, x);
  if (!answer && answer.error().kind == Kind::untrusted) {
    // A curl inside the workspace would reach the same listener: the machine shares the host's
    // network. The command goes nowhere.
    return std::unexpected(fmt::format("velk-vscode on :{} is not inside the workspace machine; '{}' was not sent",
                                       port, command));
  }
  if (!answer) {
    // Untrusted listeners were dealt with above, so what remains is split by whether the request
    // can have reached the editor.
    const auto& f = answer.error();
    std::string text = f.kind == Kind::total_timeout
                           ? fmt::format("operation timed out after {}", duration_form(s.command_direct_limit))
                           : f.text;
    // Only a call that never reached the extension is sent again another way: one that timed out
    // or broke after connecting may already have run in the editor.
    if (f.kind != Kind::not_connected) {
      base::log("[vscode-command] direct POST to :{} failed ({}); not resending it through the distro exec, it may "
                "have run",
                port, text);
      if (f.kind == Kind::total_timeout) {
        return std::unexpected(fmt::format("velk-vscode did not answer within {} (command {})",
                                           duration_form(s.command_direct_limit), command));
      }
      return std::unexpected(fmt::format("velk-vscode /command transport: {}", text));
    }
    base::log("[vscode-command] direct POST to :{} failed ({}); falling back to the distro exec", port, text);
    return command_through_workspace(command, document, s);
  }
  // Here the extension did answer, and the fallback's own reading of status and body decides the
  // result.
  if (!is_2xx(answer->status)) {
    base::log("[vscode-command] direct POST to :{} answered {}; falling back to the distro exec", port,
              answer->status_line);
    return command_through_workspace(command, document, s);
  }
  // A plain text search, so the quoted word counts at any depth: {"result":{"error":"x"}} is a
  // refusal too.
  if (answer->body.find("\"error\"") != std::string::npos) {
    return std::unexpected(fmt::format("velk-vscode refused {}: {}", command, base::utf8_prefix(answer->body, 300)));
  }
  return std::move(answer->body);
}

bool editor_exec_available() { return editor_exec_available(*extension_settings().get()); }

bool editor_exec_available(const ExtensionSettings& s) {
  if (auto v = editor_exec_ok()) {
    // Good and bad verdicts have separate lifetimes. One whose age has reached its lifetime, or
    // none at all, leads to a new check.
    auto age = s.clock->now() - v->at;
    if (age < (v->ok ? s.exec_capable_ttl : s.exec_not_capable_ttl)) return v->ok;
  }
  bool any = false;
  for (auto p : s.candidates) {
    // A first look only: what is then sent to the port goes through the extension client, which
    // judges each connection by the workspace machine's own trust.
    if (net::loopback_connects(p, s.exec_check_connect)) {
      // One connecting candidate is enough to go on; the port for the request is then chosen by
      // velk_vscode_port_with.
      any = true;
      break;
    }
  }
  if (!any) {
    // With no listener the bad verdict is stored without an HTTP request, and calls within its
    // lifetime skip the connects as well.
    set_editor_exec_ok(EditorExecVerdict{false, s.clock->now()});
    return false;
  }
  uint16_t port = velk_vscode_port_with(s);
  ExtensionExchange x{.method = "GET",
                      .port = port,
                      .path = "/health",
                      .head_limit = s.exec_check_limit,
                      .stall_limit = s.body_stall_limit};
  auto answer = extension_exchange(*s.peers, x);
  // A failed exchange and a body without the quoted word both give false: {"features":["exec"]}
  // passes, {"status":"up"} does not. Either outcome is stored.
  bool ok = answer && answer->body.find("\"exec\"") != std::string::npos;
  set_editor_exec_ok(EditorExecVerdict{ok, s.clock->now()});
  return ok;
}

std::optional<std::string> editor_last_folder() {
  std::ifstream f(base::config_dir() / "editor-last-folder.json", std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Parsing with exceptions off gives a discarded value for broken or empty text, so a
  // half-written file reads as no folder.
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("folder");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto folder = it->get<std::string>();
  // Just absolute paths with a leading slash are given: "/srv/app" is returned, "src" is not. The
  // empty test must come first, as front() on an empty string is undefined.
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  return folder;
}

// Answers from the saved file as well, without asking a running editor.
std::optional<std::string> editor_open_folder() { return editor_last_folder(); }

}  // namespace td::workspace
