#pragma once

// Why a call to the cloud service gave the page no result, as a value: a code the callers tell
// apart, the text the page is shown and the members the answer carries besides. A failure
// (`failed`) becomes the command's error; every other code becomes an answer with `ok` false. Both
// are made in one place, where the command's function hands its outcome out.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"

namespace td::cloud {

enum class CloudRefusalCode {
  failed,               // the call went wrong (no service address, a bad answer): the command's error
  bad_path,             // the relayed path does not start with "/"
  service_unreachable,  // the service did not answer the relayed request
  intent_unreachable,   // the service did not answer the creation of a sign-in intent
  signed_out,           // the user signed out: only a Sign in click starts a new session
  session_valid,        // the service accepts the saved session: there is nothing to sign in to
  session_unchecked,    // a session is saved, and the service could not be reached to check it
};

using CloudRefusal = base::CodedRefusal<CloudRefusalCode>;

inline std::unexpected<CloudRefusal> cloud_failure(std::string text) {
  return std::unexpected(CloudRefusal{CloudRefusalCode::failed, std::move(text)});
}

// What the command hands out: the value; a refusal as its answer; a failure as the error.
inline std::expected<nlohmann::json, std::string> handed_out(std::expected<nlohmann::json, CloudRefusal> outcome) {
  if (outcome) return std::move(*outcome);
  CloudRefusal& refusal = outcome.error();
  if (refusal.code == CloudRefusalCode::failed) return std::unexpected(refusal.error.value_or(std::string()));
  return refusal.answer();
}

}  // namespace td::cloud
