#pragma once

// Why a module would not do what it was asked, as a value: a code its callers tell apart, the text
// the caller is shown (some answers carry none) and the members the answer carries besides. The
// module names its own codes; the answer is made in one place, where a route hands it out.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace td::base {

template <typename Code>
struct CodedRefusal {
  Code code;
  std::optional<std::string> error;                   // none: the answer carries no `error`
  nlohmann::json members = nlohmann::json::object();  // further members of the answer

  // `ok` false, `error` when there is one, and the further members.
  nlohmann::json answer() const {
    nlohmann::json out = members.is_object() ? members : nlohmann::json::object();
    out["ok"] = false;
    if (error) out["error"] = *error;
    return out;
  }
};

}  // namespace td::base
