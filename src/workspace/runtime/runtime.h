#pragma once

// The one interface through which the application drives its workspace machine, and the status
// record its status, start and set-up operations answer. The operations block (they run helper
// commands and wait for the machine); callers run them on the blocking pool.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

enum class RuntimeKind { WslDistro, NspawnHost };

// "WslDistro" or "NspawnHost".
std::string_view runtime_kind_text(RuntimeKind kind);

struct ContainerStatus {
  bool runtime_available = false;
  bool workspace_installed = false;
  bool container_exists = false;
  bool container_running = false;
  std::optional<std::string> container_id;
  std::optional<std::string> error;

  bool operator==(const ContainerStatus&) const = default;
};

// The six keys in declaration order; absent texts are null, never left out.
nlohmann::ordered_json to_json(const ContainerStatus& status);

class WorkspaceRuntime {
 public:
  virtual ~WorkspaceRuntime() = default;

  virtual RuntimeKind kind() const = 0;
  virtual std::expected<ContainerStatus, std::string> get_status() const = 0;
  virtual std::expected<nlohmann::json, std::string> get_stats() const = 0;
  virtual std::expected<ContainerStatus, std::string> start() const = 0;
  virtual std::expected<void, std::string> stop() const = 0;
  virtual std::expected<ContainerStatus, std::string> setup_and_start() const = 0;
};

// The runtime of this build: the machine runtime behind host preparation. Makes no check of the
// host; the object is immutable and shared, and its starts bring the services up on `waits`
// through `runner` (both live for the process, or the test).
std::shared_ptr<const WorkspaceRuntime> select_runtime(const ServiceWaits& waits, ManagementRunner& runner);

}  // namespace td::workspace
