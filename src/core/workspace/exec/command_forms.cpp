#include "core/workspace/exec/command_forms.h"

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/host_shim.h"
#include "base/text.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/output_decoding.h"

namespace td::workspace {

namespace {

using base::trim;

// Trailing zeros dropped from a fraction of `digits` digits.
std::string fraction(uint64_t value, int digits) {
  std::string f = fmt::format("{:0{}}", value, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? f : "." + f;
}

}  // namespace

std::string duration_form(std::chrono::nanoseconds duration) {
  auto ns = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  if (ns >= 1'000'000'000) return fmt::format("{}{}s", ns / 1'000'000'000, fraction(ns % 1'000'000'000, 9));
  if (ns >= 1'000'000) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns % 1'000'000, 6));
  if (ns >= 1'000) return fmt::format("{}{}µs", ns / 1'000, fraction(ns % 1'000, 3));
  return fmt::format("{}ns", ns);
}

std::string wsl_error_message(const Args& args, std::optional<int> exit_code, std::string_view out,
                              std::string_view err) {
  std::string out_text = decode_wsl_stdout(out);
  std::string err_text = decode_wsl_stdout(err);
  std::string detail(trim(err_text));
  auto out_trimmed = trim(out_text);
  if (!out_trimmed.empty()) {
    if (!detail.empty()) detail += " | ";
    detail += out_trimmed;
  }
  if (detail.empty()) detail = "(no output on stdout or stderr)";
  return fmt::format("{} {} exited with {}: {}", os_text("wsl", "tessaren-workspace"), base::debug_form(args),
                     base::debug_form(exit_code), detail);
}

std::string shown_wsl_cmd_for(std::string_view command, std::string_view helper) {
  const auto views = base::split_ascii_whitespace(command);
  const std::vector<std::string> words(views.begin(), views.end());
  if (auto mode = base::host::status_query_mode(words)) {
    if (*mode == "q") return fmt::format("machinectl show-image {}", kMachineName);
    return fmt::format("machinectl show {} -p State", kMachineName);
  }
  if (words.size() == 1 && words[0] == "--shutdown") {
    return fmt::format("sudo -n {} --shutdown   (stops the {} machine only)", helper, kMachineName);
  }
  if (words.size() == 2 && words[0] == "--terminate") {
    return fmt::format("sudo -n {} --terminate {}   (machinectl poweroff {}, then waits until it is gone)", helper,
                       words[1], words[1]);
  }
  return fmt::format("sudo -n {} {}", helper, command);
}

std::string shown_wsl_cmd(std::string_view command) {
  return shown_wsl_cmd_for(command, base::host::linux_helper_path());
}

std::string shown_root_exec_for(bool through_editor, std::string_view shell_command, std::string_view helper) {
  std::string quoted = shell_command.starts_with("<") ? std::string(shell_command) : base::shell_quote(shell_command);
  if (through_editor) {
    return fmt::format("sudo -n bash -lc {}   (inside the {} machine, through the editor's exec)", quoted,
                       kMachineName);
  }
  return shown_wsl_cmd_for(fmt::format("-d {} -u root -- bash -lc {}", kMachineName, quoted), helper);
}

std::string shown_root_exec(std::string_view shell_command) {
  return shown_root_exec_for(editor_exec_ever_ok(), shell_command, base::host::linux_helper_path());
}

std::optional<std::string> editor_route_line(const Args& args) {
  if (args.empty()) return std::nullopt;
  size_t i = 0;
  std::string user;
  if (args[0] == "-u") {
    if (args.size() <= 2) return std::nullopt;  // "-u" alone, or "-u" and a user with nothing to run
    user = args[1];
    i = 2;
    if (args[i] == "--" || args[i] == "--exec") ++i;
  } else if (args[0] == "--" || args[0] == "--exec") {
    i = 1;
  }
  if (args.size() - i != 3) return std::nullopt;
  const auto& shell = args[i];
  const auto& flag = args[i + 1];
  if ((shell != "bash" && shell != "/bin/bash") || (flag != "-c" && flag != "-lc")) return std::nullopt;
  std::string line = "bash -lc " + base::shell_quote(args[i + 2]);
  return user == "root" ? "sudo -n " + line : line;
}

std::optional<std::string> editor_route_command(const Args& args) {
  if (args.size() < 3 || args[0] != "-d") return std::nullopt;
  size_t i = 2;
  std::string user = "velk";
  while (i < args.size() && args[i] == "-u") {
    if (i + 1 >= args.size()) return std::nullopt;
    user = args[i + 1];
    i += 2;
  }
  if (i < args.size() && (args[i] == "--" || args[i] == "--exec")) ++i;
  if (i >= args.size()) return std::nullopt;
  std::string command;
  for (; i < args.size(); ++i) {
    if (!command.empty()) command += ' ';
    command += base::shell_quote(args[i]);
  }
  if (user == "velk") return command;
  if (user == "root") return "sudo -n " + command;
  return "sudo -n -u " + base::shell_quote(user) + " " + command;
}

}  // namespace td::workspace
