#pragma once

// The request side of the editor extension client: a JSON call to any route of the extension,
// VS Code commands run in the editor (with a run through the workspace when the extension cannot
// be reached directly), the cached check of the extension's exec capability, and the folder the
// editor last had open. Blocking.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::workspace {

struct ExtensionSettings;

struct EditorHttpAnswer {
  uint16_t status = 0;
  std::string body;
};

// POSTs the body as JSON to the path of the extension's current port. The limit covers sending
// and the head of the answer. Any status is an answer; the errors are "velk-vscode did not answer
// <path> within <limit>", "velk-vscode <path> transport: <error>", "velk-vscode <path> body:
// <error>" and, when nothing was sent because the connection's other end is not the workspace's,
// untrusted_listener_text(port).
std::expected<EditorHttpAnswer, std::string> editor_http(const ExtensionSettings& settings, std::string_view path,
                                                         const nlohmann::json& body, std::chrono::milliseconds limit);
// The same with the settings of extension_settings().
std::expected<EditorHttpAnswer, std::string> editor_http(std::string_view path, const nlohmann::json& body,
                                                         std::chrono::milliseconds limit);

// Why an editor_http exchange gave no answer, as a code with its text (the texts above).
struct EditorHttpError {
  enum class Code {
    untrusted,  // nothing was sent: the listener is not the workspace's
    no_answer,  // no head within the limit
    body,       // the body broke off, stalled or was stopped
    transport,  // the connection failed
  };
  Code code;
  std::string text;
};
// The same exchange with its refusal as a code.
std::expected<EditorHttpAnswer, EditorHttpError> editor_http_exchange(const ExtensionSettings& settings,
                                                                      std::string_view path, const nlohmann::json& body,
                                                                      std::chrono::milliseconds limit);
std::expected<EditorHttpAnswer, EditorHttpError> editor_http_exchange(std::string_view path, const nlohmann::json& body,
                                                                      std::chrono::milliseconds limit);

// "the listener on :<port> is not inside the workspace machine".
std::string untrusted_listener_text(uint16_t port);

// Runs a VS Code command in the editor; the answer's body text.
std::expected<std::string, std::string> vscode_command(std::string_view command,
                                                       const std::optional<nlohmann::json>& args = std::nullopt);
std::expected<std::string, std::string> vscode_command_opts(std::string_view command,
                                                            const std::optional<nlohmann::json>& args, bool nowait);
// The same with the extension reached, and the fallback through the workspace run, as the settings
// say (the forms above: a copy of extension_settings()'s at the call).
std::expected<std::string, std::string> vscode_command_opts_with(const ExtensionSettings& settings,
                                                                 std::string_view command,
                                                                 const std::optional<nlohmann::json>& args, bool nowait);

// The request document of a VS Code command, members in the order command, args, nowait.
std::string vscode_command_document(std::string_view command, const std::optional<nlohmann::json>& args,
                                    bool nowait);
// The shell command that POSTs the document to the extension from inside the workspace, printing
// the body, a line feed and the HTTP status.
std::string vscode_command_curl_line(uint16_t port, std::string_view document);

// Whether the extension answers and offers its exec route; a verdict is kept 120 s when capable,
// 10 s when not (the settings' lifetimes, measured on their clock).
bool editor_exec_available(const ExtensionSettings& settings);
// The same with the settings of extension_settings().
bool editor_exec_available();

// The folder in "editor-last-folder.json" of the configuration directory, when it is an absolute
// path.
std::optional<std::string> editor_last_folder();
std::optional<std::string> editor_open_folder();


}  // namespace td::workspace
