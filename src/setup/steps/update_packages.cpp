/*
 * Brings the Velk packages in the workspace to the registry's latest and passes only when the
 * installed bootstrap version equals it and the skills are in place. One UpdatePackagesRun goes
 * through the stages in order: find the modules directory or install it, compare versions, update,
 * retry for the one package, then deploy and count skills. Exit codes count for little; each stage
 * is judged by reading the workspace again. Streamed output reaches the log through
 * OutputThrottle, and small parsers turn printed text into counts. modules_ and after_ carry
 * results from stage to stage, so the order matters.
 */
#include "setup/steps/update_packages.h"
#include "setup/steps/setup_steps.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/host_shim.h"
#include "base/pause.h"
#include "base/text.h"
#include "base/utf8.h"
#include "setup/cascade/step_log.h"
#include "setup/steps/scripts.h"
#include "workspace/network/wiki_service.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

// The first two limits go with streamed commands, the other three with commands whose output is
// collected by long_output.
constexpr uint64_t kThinInstallLimit = 900;
constexpr uint64_t kUpdateLimit = 300;
constexpr uint64_t kTargetedRetryLimit = 600;
constexpr uint64_t kInsidersLimit = 240;
constexpr uint64_t kPostinstallLimit = 120;
constexpr int64_t kSkillsNeeded = 30;

constexpr std::string_view kInsidersManifestPath = "/api/v1/pages/velk/insiders/files/tessaren/version.json";
// ls sorts its operands, so the project directory comes first when both exist and head keeps that
// one. When neither exists the output is empty, which run() takes as a thin image.
constexpr const char* kFindModules = "ls -d $HOME/project/velk_modules $HOME/velk_modules 2>/dev/null | head -1";
// Cutting at double quotes makes the version the fourth field: "version": "1.2.3" splits into
// nothing, version, a colon with a space, and 1.2.3. If the CLI fails the pipeline prints nothing,
// and an empty answer means the registry could not be read.
constexpr const char* kRegistryLatest =
    "$HOME/.local/bin/velk-wiki pkg info velk/tessaren-bootstrap 2>/dev/null | grep -o '\"version\": \"[^\"]*\"' | "
    "head -1 | cut -d'\"' -f4";

}  // namespace

// Setting the last pass five seconds before the start is what lets the first line through: with a
// 600 ms gap, a line at the start already has 5000 ms behind it. A gap above five seconds would
// hold that line back.
OutputThrottle::OutputThrottle(std::chrono::steady_clock::time_point start, std::chrono::milliseconds gap)
    : gap_(gap), last_at_(start - std::chrono::seconds(5)) {}

std::optional<std::string> OutputThrottle::pass(std::string_view line, std::chrono::steady_clock::time_point now) {
  // Trimmed twice because the cut at 200 may itself end in white space.
  const std::string_view cut = base::trim_end(base::utf8_prefix(base::trim_end(line), 200));
  // A dropped line changes neither last_ nor last_at_, so the gap runs from the last line
  // forwarded. With a 600 ms gap and different lines at 0, 300 and 600 ms, the first and third
  // pass.
  if (cut.empty() || cut == last_ || now - last_at_ < gap_) return std::nullopt;
  last_.assign(cut);
  last_at_ = now;
  return last_;
}

uint32_t count_error_lines(std::string_view output) {
  uint32_t count = 0;
  size_t start = 0;
  // The bound includes size() so that text after the final newline, even an empty piece, is looked
  // at; substr accepts that position. The last round sets start to size() + 1, which ends the
  // loop, also for empty output.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (line.find("error") != std::string_view::npos && line.find("0 error") == std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

int64_t parse_skills_count(std::string_view answer) {
  std::string_view text = base::trim(answer);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Eighteen digits at most stay below the int64_t maximum of about 9.2e18, so the sum below
  // cannot overflow. The sign is already gone and does not count: "+42" gives 42, "-3" gives -3,
  // and "42x" or an empty answer gives 0.
  if (text.empty() || text.size() > 18) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The header's extern declaration gives this constant external linkage; without it, a const at
// namespace scope would be private to this source file.
const std::string_view kInsidersScript = insiders_tier_script();

// Prints just the HTTP status, since the body goes to /dev/null. The braces group printf and cat
// so that both write one header line for curl to read. Doubled braces are fmt's escapes: the shell
// sees single ones, as in %{http_code}.
std::string insiders_tier_command(std::string_view wiki_base) {
  return fmt::format(
      "{{ printf 'Authorization: Bearer '; cat /var/run/velk/api-key 2>/dev/null; }} | "
      "curl -s -m 10 -o /dev/null -w '%{{http_code}}' -H @- {} 2>/dev/null",
      base::shell_quote(std::string(wiki_base) + std::string(kInsidersManifestPath)));
}

namespace {

// State of a single run. The references point into the SetupSteps, which must outlive it. modules_
// has to be set before installed_version() or postinstall() is called, because both build their
// paths from it.
class UpdatePackagesRun {
 public:
  UpdatePackagesRun(const SetupSteps& steps, const shell::AppHandle& app)
      : exec_(steps.exec()),
        steps_(steps),
        timing_(steps.options().update_packages),
        log_("update-packages", app, steps.clock()) {}

  StepResult run();

 private:
  // The finished log serves both outcomes: wrapped as unexpected it fails the step, returned plain
  // it passes.
  StepResult fail() { return std::unexpected(log_.finish()); }

  // Short commands: the trimmed output, empty when the command could not run.
  std::string short_answer(const std::string& command) const {
    const auto out = exec_.dexec(command);
    return out ? std::string(base::trim(*out)) : std::string();
  }
  // A command that could not run looks the same as one that printed nothing, so callers must check
  // the effect and not the text.
  std::string long_output(const std::string& command, uint64_t limit) const {
    auto out = exec_.dexec_long(command, limit);
    return out ? std::move(*out) : std::string();
  }
  void log_output_lines(const std::string& output) {
    for (const auto& line : lines_of(output)) log_.log("    " + line);
  }
  // Blank lines are kept, a carriage return before the newline is dropped, and a final newline
  // adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
  static std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::string line = output.substr(start, end - start);
      if (line.ends_with('\r')) line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }
  // Streams the command, forwarding lines through a fresh throttle; every line also goes to
  // `keep` when given.
  std::expected<int32_t, std::string> stream(const std::string& command, uint64_t limit, std::string* keep) {
    // The callback borrows this throttle and `keep`, so it is valid only during this call. `keep`
    // is filled before throttling, which lets the error count see lines the log drops.
    OutputThrottle throttle(steps_.clock().now(), timing_.stream_gap);
    const std::function<void(const std::string&)> on_line = [&](const std::string& line) {
      if (keep != nullptr) {
        keep->append(line);
        keep->push_back('\n');
      }
      if (auto shown = throttle.pass(line, steps_.clock().now())) log_.log("    " + *shown);
    };
    return exec_.dexec_stream(command, limit, on_line);
  }

  std::string modules_dir() const { return short_answer(kFindModules); }
  std::string installed_version() const {
    return short_answer(fmt::format("grep -o '\"version\": \"[^\"]*\"' {} 2>/dev/null | head -1 | cut -d'\"' -f4",
                                    base::shell_quote(modules_ + "/velk/tessaren-bootstrap/package.json")));
  }
  std::string registry_latest() const { return short_answer(kRegistryLatest); }
  static std::string shown(const std::string& version) { return version.empty() ? "(unknown)" : version; }

  struct Skills {
    int64_t count = 0;
    bool sentinel = false;
    // Both conditions must hold: 30 entries with the sentinel pass, while 29 with it or 200
    // without it do not.
    bool ready() const { return count >= kSkillsNeeded && sentinel; }
  };
  Skills check_skills() const {
    // A command that cannot run gives an empty answer, which becomes a count of 0 or a missing
    // sentinel, so failure here reads as not deployed.
    return Skills{.count = parse_skills_count(short_answer("ls ~/.claude/skills 2>/dev/null | wc -l")),
                  .sentinel = short_answer("test -d ~/.claude/skills/tessaren-setup-steps && echo yes") == "yes"};
  }
  std::string postinstall(std::string_view package, std::string_view tail_lines, std::string_view otherwise) const {
    // The pipe's status is normally that of tail, so `otherwise` covers a missing directory or
    // script, not a postinstall that fails. Whether it worked is learned from check_skills().
    return fmt::format("cd {} && [ -x ./postinstall.sh ] && ./postinstall.sh 2>&1 | tail -{} || {}",
                       base::shell_quote(modules_ + "/velk/" + std::string(package)), tail_lines, otherwise);
  }
  void log_converged(const Skills& skills) {
    log_.log(fmt::format("  ✓ converged: velk/tessaren-bootstrap {} == registry latest; {} skills deployed "
                         "(tessaren-setup-steps sentinel present).",
                         after_, skills.count));
  }
  void follow_insiders_tier();

  const workspace::MachineExec& exec_;
  const SetupSteps& steps_;
  const UpdatePackagesOptions& timing_;
  WslStepLog log_;
  std::string modules_;
  std::string after_;
};

// Optional stage with no result to return: any answer but 200, such as curl's 000 when it cannot
// connect, leaves the tier alone, and a failed script does not fail the step.
void UpdatePackagesRun::follow_insiders_tier() {
  const std::string answer = short_answer(insiders_tier_command(workspace::wiki_service().base_url));
  if (answer != "200") return;
  log_.log("  this login follows the insiders tier: converging velk/insiders (the tier's skills)...");
  const std::string output = long_output(workspace::expansion_proof(kInsidersScript), kInsidersLimit);
  // Ends as the last line that is not blank, the one line of the script's output that is logged.
  std::string last;
  for (const auto& line : lines_of(output)) {
    if (!base::trim(line).empty()) last = line;
  }
  if (!last.empty()) log_.log("    " + last);
  log_.log("    insiders-tier skills deployed: " +
           short_answer("ls -d ~/.claude/skills/insiders-tier-* 2>/dev/null | wc -l"));
}

StepResult UpdatePackagesRun::run() {
  log_.log("Updating Velk packages to the latest published versions (velk-wiki pkg update)...");

  modules_ = modules_dir();
  if (modules_.empty()) {
    log_.log("  first run on a thin image: installing the full Velk toolchain now (~150 skills, 22 packages, all "
             "editor extensions). One-time ~5-7 min install, NOT a quick update; live progress follows.");
    // With "|| true" the command's exit status tells nothing; success is judged by looking for the
    // modules directory again.
    const auto installed =
        stream("~/.local/bin/velk-wiki pkg install velk/tessaren-windows-bootstrap 2>&1 || true", kThinInstallLimit,
               nullptr);
    if (!installed) log_.log(fmt::format("    (install stream ended: {})", installed.error()));
    modules_ = modules_dir();
    if (modules_.empty()) {
      log_.log("  ✗ no velk_modules directory even after the full install attempt — the container cannot reach the "
               "registry, or the image is missing the velk-wiki CLI. HALTING.");
      return fail();
    }
  }

  // Read after any first install, so a fresh toolchain already at the latest version counts as
  // unchanged further down.
  const std::string before = installed_version();
  log_.log("  installed velk/tessaren-bootstrap BEFORE: " + shown(before));
  std::string latest = registry_latest();

  std::string update_output;
  // The test for empty matters: with no installed version and no registry answer, two empty
  // strings would be equal and the update would be skipped. On a skip update_output stays empty
  // and yields no errors.
  if (!before.empty() && before == latest) {
    log_.log(fmt::format("  tessaren-bootstrap {} is already the registry's latest: the full pkg update walk is "
                         "skipped (nothing to converge).",
                         before));
  } else {
    log_.log("  running velk-wiki pkg update (converging to the latest published packages)…");
    // How the stream ended says nothing the gate below does not check better.
    (void)stream("~/.local/bin/velk-wiki pkg update 2>&1 || true", kUpdateLimit, &update_output);
  }

  if (const uint32_t errors = count_error_lines(update_output); errors > 0) {
    log_.log(fmt::format("  ⚠ pkg update reported {} error line(s), gating on the tessaren-bootstrap artifact below "
                         "(an unrelated package's conflict must not halt setup).",
                         errors));
  }

  if (latest.empty()) latest = registry_latest();
  after_ = installed_version();
  log_.log(fmt::format("  registry latest: {} | installed after update: {}", latest.empty() ? "(unreachable)" : latest,
                       shown(after_)));

  // Stops at the first answer. With the default waits of 15, 30 and 45 seconds it pauses for at
  // most 90 seconds in total.
  for (size_t attempt = 0; latest.empty() && attempt < timing_.registry_waits.size(); ++attempt) {
    const auto wait = timing_.registry_waits[attempt];
    log_.log(fmt::format("  · registry unreachable (attempt {}), waiting {}s for the network to settle (post-wake "
                         "Wi-Fi can lag)...",
                         attempt + 1, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    steps_.pause(wait);
    latest = registry_latest();
  }
  if (latest.empty()) {
    log_.log("  ✗ could not read the registry's latest velk/tessaren-bootstrap version after 4 attempts over ~90s: "
             "genuinely unreachable, cannot verify convergence. HALTING (this step is a gate).");
    return fail();
  }

  // Plain string inequality with no ordering of versions, so an installed version newer than the
  // registry's, or an unreadable one, also leads to the retry.
  if (after_ != latest) {
    log_.log(fmt::format("  ⚠ tessaren-bootstrap {} != latest {}: retrying with a targeted `pkg install "
                         "velk/tessaren-bootstrap`...",
                         after_, latest));
    (void)long_output("~/.local/bin/velk-wiki pkg update velk/tessaren-bootstrap 2>&1 || ~/.local/bin/velk-wiki pkg "
                      "install velk/tessaren-bootstrap 2>&1 || true",
                      kTargetedRetryLimit);
    after_ = installed_version();
    if (after_ != latest) {
      log_.log(fmt::format("  ✗ velk/tessaren-bootstrap is {} but the registry's latest is {}, the container did NOT "
                           "converge. HALTING.",
                           shown(after_), latest));
      return fail();
    }
  }

  // Runs before check_skills(), so whatever the tier deploys is already there when the skills are
  // counted.
  follow_insiders_tier();

  // Only a changed version runs the postinstalls here. An unchanged one relies on the check below,
  // which runs the bootstrap's own when skills are missing.
  if (after_ != before) {
    log_.log(fmt::format("  tessaren-bootstrap updated {} → {}, running its postinstall to deploy the bundled skills "
                         "(velk-wiki <=1.0.41 doesn't)...",
                         shown(before), shown(after_)));
    log_output_lines(long_output(postinstall("tessaren-bootstrap", "3", "echo '(no postinstall)'"), kPostinstallLimit));
    (void)long_output(fmt::format("cd {} 2>/dev/null && [ -x ./postinstall.sh ] && ./postinstall.sh 2>&1 | tail -2 "
                                  "|| true",
                                  base::shell_quote(modules_ + "/velk/tessaren-windows-bootstrap")),
                      kPostinstallLimit);
  }

  Skills skills = check_skills();
  if (skills.ready()) {
    log_converged(skills);
    return log_.finish();
  }
  log_.log(fmt::format("  ⚠ skills not deployed (count={}, tessaren-setup-steps present={}), running the bootstrap "
                       "postinstall directly (a baked-at-latest package never re-runs it on its own)...",
                       skills.count, skills.sentinel));
  // Last try: the check after it decides the step, whatever this prints.
  log_output_lines(long_output(postinstall("tessaren-bootstrap", "4", "echo '(no postinstall)'"), kPostinstallLimit));
  skills = check_skills();
  if (skills.ready()) {
    log_converged(skills);
    return log_.finish();
  }
  log_.log(fmt::format("  ✗ skills STILL not deployed after running the postinstall (count={}, tessaren-setup-steps "
                       "present={}). HALTING.",
                       skills.count, skills.sentinel));
  return fail();
}

}  // namespace

StepResult update_packages(const SetupSteps& steps, const shell::AppHandle& app) {
  return UpdatePackagesRun(steps, app).run();
}

}  // namespace td::setup
