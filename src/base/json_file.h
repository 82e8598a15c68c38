#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::base {

// Held while a caller reads, changes and writes back one file, so that two writers inside the
// process never interleave. The lock is recursive: write_file_atomic may be called while held.
using FileLock = std::unique_lock<std::recursive_mutex>;

// Locks the process-wide mutex of one path (the same file reached by different spellings of
// its path shares one mutex).
FileLock lock_file(const std::filesystem::path& path);

// Replaces the file with `bytes` in one step: a fresh temporary file in the same folder is
// written, flushed to disk and given `mode`, then renamed over the target, and the folder is
// flushed too. Readers see the old content or the new one, never a mix. Takes the path's lock.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0600);

// Why a file could not be read: whether it is missing, and the text ("missing: <path>",
// "open <path>: <reason>" or "read <path>: <reason>").
struct FileReadError {
  enum class Code { missing, unreadable };
  Code code;
  std::string text;
};
// The whole file as bytes, or why it could not be read.
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path);
// The same with the reason as its text alone.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The text without a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

// Reading a small JSON state file leniently.
struct JsonFile {
  enum class State { missing, unreadable, malformed, ok };
  State state = State::missing;
  nlohmann::json value;  // the document when ok, else null
  std::string error;     // why it was not ok
};
JsonFile read_json_file(const std::filesystem::path& path);

// Moves a damaged file out of the way to "<name>.bad" (replacing an older one) and logs one
// line under `tag` (e.g. "flags"): "[tag] <name> is damaged (<reason>): kept it aside as
// <path>.bad; <then>", so that a writer starting afresh loses nothing for good. Answers the new
// path.
std::expected<std::filesystem::path, std::string> set_aside_bad_file(
    const std::filesystem::path& path, std::string_view tag, std::string_view reason = {},
    std::string_view then = {});

// The document of a JSON state file for a read-modify-write: the parsed value when the file is
// well formed, nullopt when it is missing or unreadable, and nullopt after setting it aside
// (logged under `tag`) when it is malformed. Call with the path's lock held.
std::optional<nlohmann::json> load_json_store(const std::filesystem::path& path,
                                              std::string_view tag);

}  // namespace td::base
