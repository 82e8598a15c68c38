#include "ai/composer_rows.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::string text_member(const json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && *it == json(true);
}

}  // namespace

std::vector<ComposerRow> composer_rows(const std::vector<json>& answers) {
  std::vector<ComposerRow> rows;
  for (const json& answer : answers) {
    if (!answer.is_object() || !true_member(answer, "composer")) continue;
    rows.push_back(ComposerRow{
        .title = text_member(answer, "title"),
        .visible = true_member(answer, "visible"),
        .remote_control = true_member(answer, "remote_control"),
        .webview_id = text_member(answer, "webview_id"),
        .composer_sel = text_member(answer, "composer_sel"),
        .submit_sel = text_member(answer, "submit_sel"),
        .busy_ui = true_member(answer, "busy_ui"),
        .conv_id = text_member(answer, "conv_id"),
        .has_text = true_member(answer, "has_text"),
    });
  }
  return rows;
}

}  // namespace td::ai
