#pragma once

// The code a failure of the exec layer carries from where it is made, so that a caller branches on
// what happened and never on the words that say it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace td::workspace {

// What a failed command inside the machine comes to, as the exec layer that made the failure tells
// it apart (the text says the rest).
enum class ExecFailureCode {
  failed,     // the command, the helper or a refusal said no
  timed_out,  // a time limit ran out, or the breaker holds commands after one that did
};
struct ExecFailure {
  ExecFailureCode code = ExecFailureCode::failed;
  std::string text;
  // The command's own exit status, when the layer that ran it saw the command end with one.
  std::optional<int64_t> exit_status = std::nullopt;
};
// ExecResult with the failure's code kept.
using CodedExecResult = std::expected<std::string, ExecFailure>;

}  // namespace td::workspace
