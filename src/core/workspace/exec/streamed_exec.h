#pragma once

// Long workspace commands whose output a set-up step shows line by line while they run: through
// the editor extension's event stream when it answers, otherwise through the root helper with its
// standard output read as it comes. Blocking.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::workspace {

class ManagementRunner;
struct ExtensionSettings;

// Server-sent events: events end at an empty line (two line feeds); "event:" names one, "data:"
// lines make its data (joined with line feeds); other lines are ignored. Bytes are kept until an
// event is complete, so a character split between chunks stays whole.
class EventStreamParser {
 public:
  struct Event {
    std::string name;
    std::string data;
  };
  std::vector<Event> feed(std::string_view chunk);

 private:
  std::string buffer_;
};

// Joins output text and gives each complete line without its line ending.
class LineAssembler {
 public:
  void append(std::string_view text, const std::function<void(const std::string&)>& on_line);
  // The unterminated rest, when not empty.
  void finish(const std::function<void(const std::string&)>& on_line);

 private:
  std::string buffer_;
};

using LineSink = std::function<void(const std::string& line)>;

// Runs the command as the work user with a limit in seconds, passing each output line to on_line
// (from the calling thread, in output order). The command's exit code (which may be non-zero), or
// an error text. Once the stream has begun nothing falls back to the helper.
std::expected<int32_t, std::string> dexec_stream(const std::string& command, uint64_t limit_secs,
                                                 const LineSink& on_line);
// The same with the helper's run on `runner` (the plain form: the program's).
std::expected<int32_t, std::string> dexec_stream_on(const ManagementRunner& runner, const std::string& command,
                                                    uint64_t limit_secs, const LineSink& on_line);
// The same with the extension reached as the settings say (the forms above: extension_settings()'s).
std::expected<int32_t, std::string> dexec_stream_with(const ExtensionSettings& settings, const ManagementRunner& runner,
                                                      const std::string& command, uint64_t limit_secs,
                                                      const LineSink& on_line);

}  // namespace td::workspace
