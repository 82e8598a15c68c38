/*
 * Keeps one UUID per install in a text file, making and storing a new one when none can be used.
 */
#include "telemetry/telemetry.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/text.h"

namespace td::telemetry {

std::string install_id() {
  const auto path = base::dirs_path("install-id.txt");
  if (const auto kept = base::read_text_file(path)) {
    const std::string_view id = base::trim(*kept);
    // A UUID's text has 36 characters; only the length is checked.
    if (id.size() == 36) return std::string(id);
  }
  // The generator reads the system's secure random source.
  const std::string made = boost::uuids::to_string(boost::uuids::random_generator()());
  (void)base::write_file_atomic(path, made);
  // A failed write is ignored, so the next call may return another id.
  return made;
}

}  // namespace td::telemetry
