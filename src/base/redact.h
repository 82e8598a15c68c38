#pragma once

// Internal to the logging module: shared between log.cpp and redact.cpp.

#include <string_view>

namespace td::base::detail {

// A fatal internal error reported without redaction: used when the redaction rules themselves
// cannot be built, so redacting the report would recurse into the failed initialisation.
[[noreturn]] void fatal_error_unredacted(std::string_view description);

}  // namespace td::base::detail
