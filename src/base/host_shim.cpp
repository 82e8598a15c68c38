#include "base/host_shim.h"

#include <unistd.h>

#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"

namespace td::base::host {

namespace {


bool exists(std::string_view path) { return ::access(std::string(path).c_str(), F_OK) == 0; }

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// What machinectl said about one property; `unavailable` when it could not answer at all.
struct MachinectlAnswer {
  bool unavailable = false;
  bool ok = false;
  std::string value{};
};

MachinectlAnswer ask_machinectl(std::vector<std::string> args, std::chrono::milliseconds limit) {
  ChildLaunch launch;
  launch.argv = std::move(args);
  launch.argv.insert(launch.argv.begin(), "machinectl");
  auto r = run(launch, limit);
  if (!r || r->timed_out) return {.unavailable = true};
  // Without a machine manager (systemd not running the host) machinectl fails for every machine;
  // that says nothing about ours, so the helper, which manages machines itself there, answers.
  if (r->err.find("Failed to connect to bus") != std::string::npos ||
      r->err.find("has not been booted with systemd") != std::string::npos) {
    return {.unavailable = true};
  }
  return {.ok = r->success(), .value = std::string(trim(r->out))};
}

}  // namespace

std::string image_label(std::string_view text) { return "systemd-nspawn: " + std::string(text); }

bool is_wsl_program(std::string_view program) {
  auto cut = program.find_last_of("/\\");
  auto last = cut == std::string_view::npos ? program : program.substr(cut + 1);
  return iequals(last, "wsl") || iequals(last, "wsl.exe");
}

std::string linux_helper_path() {
  const char* env = std::getenv("TESSAREN_WSL_HELPER");
  if (env != nullptr && is_valid_utf8(env) && !trim(env).empty()) return env;
  if (exists(kHelperPath)) return std::string(kHelperPath);
  if (exists(kLegacyHelperPath)) return std::string(kLegacyHelperPath);
  return std::string(kHelperPath);
}

ChildLaunch wsl_std_command() {
  ChildLaunch launch;
  launch.argv = {"sudo", "-n", linux_helper_path()};
  return launch;
}

ChildLaunch std_command(std::string_view program) {
  if (is_wsl_program(program)) return wsl_std_command();
  ChildLaunch launch;
  launch.argv = {std::string(program)};
  return launch;
}

std::optional<std::string> status_query_mode(const std::vector<std::string>& args) {
  std::vector<std::string_view> words;
  for (const auto& a : args) {
    if (!trim(a).empty()) words.push_back(a);
  }
  if (words.empty()) return std::nullopt;
  if (words[0] == "--status") {
    if (words.size() == 1) return "status";
    return std::nullopt;
  }
  if (words[0] != "-l" && words[0] != "--list") return std::nullopt;
  std::string mode = "v";
  for (size_t i = 1; i < words.size(); ++i) {
    auto w = words[i];
    if (w == "--running") {
      mode = "runq";
    } else if (w == "--verbose" || w == "-v") {
      mode = "v";
    } else if (w == "-q" || w == "--quiet") {
      if (mode != "runq") mode = "q";
    } else {
      return std::nullopt;
    }
  }
  return mode;
}

std::string status_answer_text(std::string_view mode, std::string_view name, bool exists, bool runs) {
  if (mode == "status") return "Default Version: 2\nRuntime: systemd-nspawn (Velk Tessaren Linux host)\n";
  if (mode == "q") return exists ? std::string(name) + "\n" : std::string();
  if (mode == "runq") return runs ? std::string(name) + "\n" : std::string();
  std::string text = "  NAME              STATE           VERSION\n";
  if (exists) text += "* " + pad_right(name, 17) + " " + pad_right(runs ? "Running" : "Stopped", 15) + " 2\n";
  return text;
}

std::optional<std::string> linux_status_answer(const std::vector<std::string>& args, std::string_view name,
                                               std::chrono::milliseconds limit) {
  auto mode = status_query_mode(args);
  if (!mode) return std::nullopt;
  auto image = ask_machinectl({"show-image", std::string(name), "-p", "Name", "--value"}, limit);
  if (image.unavailable) return std::nullopt;
  auto state = ask_machinectl({"show", std::string(name), "-p", "State", "--value"}, limit);
  if (state.unavailable) return std::nullopt;
  bool installed = image.ok && !image.value.empty();
  bool running = state.ok && (state.value == "running" || state.value == "degraded");
  return status_answer_text(*mode, name, installed, running);
}

}  // namespace td::base::host

namespace td::base {

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace td::base
