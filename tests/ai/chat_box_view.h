#pragma once

// A chat web view's box as the inject by DOM reaches it on the frame bus: the inject's scripts told
// apart by their text, the typing's arguments read back from its script (which web view, which
// box, the prompt, whether to send), and the answers of a box that takes what is typed into it, so
// a fixture only says what its box does with each typing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/inject/scripts.h"
#include "ai/pages/census_script.h"

namespace td::ai::testing {

// The inject's scripts, told apart by their parameter lists and their last switch: "type" and
// "verify" (the typing's two phases), "insert" (the trusted insert), "check+resend" and "check"
// (the delivery checks); "" for any other script.
inline std::string chat_box_script_kind(const std::string& script) {
  if (script.starts_with("(function (wid, sel, prompt, submit, submitSel, phase)")) {
    return script.ends_with("'type')") ? "type" : "verify";
  }
  if (script.starts_with("(function (wid, sel, prompt)")) return "insert";
  if (script.starts_with("(function (wid, needle,")) return script.ends_with(",true)") ? "check+resend" : "check";
  return "";
}

// One typing as its script carries it.
struct Typing {
  std::string webview_id;
  std::string composer;
  std::string prompt;
  bool submit = false;
  std::string submit_button;
};

// The typing a script asks for, when it is the typing script's first phase.
inline std::optional<Typing> typing_of(const std::string& script) {
  static const std::string body = std::string(script_body(chat_box_type_script_source())) + "(";
  static const std::string phase = ",'type')";
  if (!script.starts_with(body) || !script.ends_with(phase) || script.size() < body.size() + phase.size()) {
    return std::nullopt;
  }
  // Every argument before the phase is a JSON literal.
  const nlohmann::json args = nlohmann::json::parse(
      "[" + script.substr(body.size(), script.size() - body.size() - phase.size()) + "]", nullptr, false);
  if (!args.is_array() || args.size() != 5 || !args[3].is_boolean()) return std::nullopt;
  return Typing{args[0].get<std::string>(), args[1].get<std::string>(), args[2].get<std::string>(),
                args[3].get<bool>(), args[4].get<std::string>()};
}

// The box's answer to a typing it took: typed, and sent when asked.
inline nlohmann::json typed_answer(const Typing& typing) {
  return {{"td_act", true}, {"ok", true}, {"typed", typing.prompt}, {"submitted", typing.submit}};
}
// The box's answer to a typing it refused, with what it says about it.
inline nlohmann::json refused_answer(nlohmann::json said = nlohmann::json::object()) {
  said["td_act"] = true;
  said["ok"] = false;
  return said;
}
// A rich box asking for trusted input, which it then does not get.
inline nlohmann::json needs_trusted_answer() { return refused_answer({{"needs_trusted", true}}); }

// The answers of a chat web view whose box takes what is typed into it, for the scripts after the
// typing: no trusted insert, and the delivery check finds the sent prompt in the conversation. An
// empty list for the typing itself (the fixture answers it) and for any script that is not the box's.
inline std::vector<nlohmann::json> box_answers_after_typing(const std::string& script) {
  const std::string kind = chat_box_script_kind(script);
  if (kind == "insert") return {refused_answer({{"via", "insertText"}})};
  if (kind.starts_with("check")) return {{{"td_verify", true}, {"present", true}, {"still_in_box", false}}};
  return {};
}

// The inject's pauses (before the delivery check, between the mount wait's censuses, between the
// read-backs) last no time; its census limit stays the program's.
inline constexpr InjectDomOptions kNoDomPauses{.mount_pass = std::chrono::milliseconds(0),
                                               .trusted_pass = std::chrono::milliseconds(0),
                                               .check_wait = std::chrono::milliseconds(0)};
// The content-targeted inject's pauses (after the focus, between the probes) last no time.
inline constexpr InjectTargetedOptions kNoTargetedPauses{.after_focus = std::chrono::milliseconds(0),
                                                         .disk_retry = std::chrono::milliseconds(0),
                                                         .probe_retry = std::chrono::milliseconds(0)};

}  // namespace td::ai::testing
