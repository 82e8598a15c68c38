#pragma once

// Repository names, issue references and query values of the wiki service as they go into its
// request paths. A repository name comes from files and from the wiki's own answers: only a plain
// "owner/name" of letters, digits, '_', '.' and '-' (neither part "." nor "..") is ever put into
// a path, each part percent-encoded, so that no name can reach another route of the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace td::ai {

// "owner/name": both parts of [A-Za-z0-9_.-]+, neither "." nor "..".
bool wiki_repo_name_ok(std::string_view repo);
// The name as it goes into a path ("owner/name", each part percent-encoded); none for a name that
// is not ok.
std::optional<std::string> wiki_repo_path(std::string_view repo);
// The whole value percent-encoded for a query: everything but letters, digits and "-._~" (a blank
// is "%20").
std::string wiki_query_encode(std::string_view value);

// An issue reference "<repo>#<n>" split at its last "#": the text before it and the number after
// it (decimal, an optional leading sign, in signed 64-bit range); none without a "#" or with any
// other tail.
std::optional<std::pair<std::string, std::int64_t>> parse_issue_ref(std::string_view ref);

}  // namespace td::ai
