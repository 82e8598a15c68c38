/*
 * Builds the shell text that carries a script and its values into the workspace, and picks single
 * lines out of the text that comes back.
 */
#include "core/workspace/exec/workspace_script.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/host_shim.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace {

std::string script_with_values(std::string_view script,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  // Quoting keeps spaces, quotes and dollar signs in a value from being read as shell syntax; the
  // names go in unquoted.
  for (const auto& [name, value] : values) out += fmt::format("{}={}\n", name, base::shell_quote(value));
  out += script;
  return out;
}

std::string stdin_keeping_proof(std::string_view script) {
  // Base64 text holds no quote, space or dollar sign, so it can stand unquoted after echo.
  return fmt::format("eval \"$(echo {} | base64 -d)\"", base::base64_encode(script));
}

std::string port_hex(uint16_t port) { return fmt::format("{:04X}", port); }

namespace {

template <class Pick>
std::string pick_line(std::string_view text, Pick pick) {
  // The predicate sees the line kept so far: accepting every time leaves the last, accepting only
  // while it is empty leaves the first.
  std::string found;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::trim(text.substr(start, nl - start));
    if (!line.empty() && pick(found)) found = std::string(line);
    start = nl + 1;
  }
  return found;
}

}  // namespace

std::string last_nonempty_line(std::string_view text) {
  return pick_line(text, [](const std::string&) { return true; });
}

std::string first_nonempty_line(std::string_view text) {
  return pick_line(text, [](const std::string& found) { return found.empty(); });
}

}  // namespace td::workspace
