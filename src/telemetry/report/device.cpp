/*
 * Collects facts about the machine into one flat JSON object for a problem report. Environment
 * variables come first, then a PowerShell inventory, then the answers of the WSL helper and the
 * user's .wslconfig. A source that fails leaves an empty value, a text in brackets or no key, so
 * the report goes on without it.
 */
#include <cstdlib>
#include <filesystem>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "telemetry/report/report.h"
#include "core/workspace/exec/output_decoding.h"

namespace td::telemetry::report {
namespace {

using nlohmann::json;

// One compact object: the computer system, the first processor, the operating system and the
// registry's display version (missing without failing).
constexpr const char* kInventoryScript =
    "$cs = Get-CimInstance Win32_ComputerSystem; "
    "$cpu = Get-CimInstance Win32_Processor | Select-Object -First 1; "
    "$os = Get-CimInstance Win32_OperatingSystem; "
    "$dv = (Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion' -Name DisplayVersion "
    "-ErrorAction SilentlyContinue).DisplayVersion; "
    "[ordered]@{ manufacturer = [string]$cs.Manufacturer; model = [string]$cs.Model; "
    "system_type = [string]$cs.SystemType; ram_gb = [math]::Round($cs.TotalPhysicalMemory / 1GB, 1); "
    "cpu_name = [string]$cpu.Name; windows = [string]$os.Caption; windows_version = [string]$os.Version; "
    "windows_build = [string]$os.BuildNumber; os_arch = [string]$os.OSArchitecture; "
    "display_version = [string]$dv } | ConvertTo-Json -Compress";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Text that is not valid UTF-8 counts as unset, because nlohmann's dump throws on such strings
  // by default.
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string helper_answer(std::vector<std::string> args) {
  // Straight to the helper with a grace of its own: a report asks outside the runner's gates and
  // turn, and keeps none of its pacing.
  base::ChildLaunch launch = base::host::wsl_std_command();
  for (auto& arg : args) launch.argv.push_back(std::move(arg));
  launch.kill_grace = std::chrono::milliseconds(200);
  auto ran = base::run(launch, std::chrono::seconds(15));
  std::string value;
  // Failures become readable text in the fact itself, so the report shows why there is no answer.
  if (!ran) {
    value = "(wsl spawn failed: " + ran.error() + ")";
  } else if (ran->timed_out) {
    value = "(wsl did not answer within 15s)";
  } else {
    value = std::string(base::trim(workspace::decode_wsl_stdout(ran->out)));
  }
  // Runs for the error texts as well as the decoded output, so no NUL reaches the report.
  std::erase(value, '\0');
  return value;
}

}  // namespace

// Three child processes run one after another with limits of 20, 15 and 15 seconds, so a caller
// can wait about 50 seconds.
json report_device_info() {
  json facts = json::object();
  const auto wow = env_text("PROCESSOR_ARCHITEW6432");
  const auto arch = env_text("PROCESSOR_ARCHITECTURE");
  // Windows sets PROCESSOR_ARCHITEW6432 only for a 32-bit process on a 64-bit system. There it may
  // hold AMD64 while PROCESSOR_ARCHITECTURE says x86, giving arch AMD64 and arch_process x86.
  facts["arch"] = wow && !base::trim(*wow).empty() ? *wow : arch.value_or("");
  facts["arch_process"] = arch.value_or("");
  facts["cpu"] = env_text("PROCESSOR_IDENTIFIER").value_or("");
  facts["cpu_count"] = env_text("NUMBER_OF_PROCESSORS").value_or("");
  facts["computer_name"] = env_text("COMPUTERNAME").value_or("");
  // The inventory query of a Windows host; on Linux it cannot start and adds nothing.
  if (auto ran = base::run({.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", kInventoryScript}},
                           std::chrono::seconds(20));
      ran && !ran->timed_out) {
    const json inventory = json::parse(base::trim(base::utf8_lossy(ran->out)), nullptr, false);
    // Output that is not a JSON object is dropped. The keys are added at the top level, beside the
    // environment facts.
    if (inventory.is_object())
      for (const auto& [key, value] : inventory.items()) facts[key] = value;
  }
  facts["wsl_version"] = helper_answer({"--version"});
  facts["wsl_distros"] = helper_answer({"-l", "-v"});
  if (auto profile = env_text("USERPROFILE")) {
    auto text = base::read_text_file(std::filesystem::path(*profile) / ".wslconfig");
    // A file that is not valid UTF-8 is reported as "(absent)" too, and without USERPROFILE the
    // key is left out.
    facts["wslconfig"] = text && base::is_valid_utf8(*text) ? std::string(base::utf8_prefix(*text, 2000)) : "(absent)";
  }
  return facts;
}

}  // namespace td::telemetry::report
