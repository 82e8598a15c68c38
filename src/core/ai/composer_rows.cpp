#include "core/ai/composer_rows.h"
#include "base/json_read.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::string text_member(const json& answer, const char* key) { return base::json_text_or(answer, key, ""); }

}  // namespace

std::vector<ComposerRow> composer_rows(const std::vector<json>& answers) {
  std::vector<ComposerRow> rows;
  for (const json& answer : answers) {
    if (!answer.is_object() || !base::json_true(answer, "composer")) continue;
    rows.push_back(ComposerRow{
        .title = text_member(answer, "title"),
        .visible = base::json_true(answer, "visible"),
        .remote_control = base::json_true(answer, "remote_control"),
        .webview_id = text_member(answer, "webview_id"),
        .composer_sel = text_member(answer, "composer_sel"),
        .submit_sel = text_member(answer, "submit_sel"),
        .busy_ui = base::json_true(answer, "busy_ui"),
        .conv_id = text_member(answer, "conv_id"),
        .has_text = base::json_true(answer, "has_text"),
    });
  }
  return rows;
}

}  // namespace td::ai
