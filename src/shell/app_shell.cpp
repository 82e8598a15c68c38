#include "shell/app_shell.h"

namespace td::shell {

std::future<AppShell::EvalResult> AppShell::eval(std::string_view label, std::string script) {
  auto promise = std::make_shared<std::promise<EvalResult>>();
  auto future = promise->get_future();
  eval(label, std::move(script), [promise](EvalResult result) { promise->set_value(std::move(result)); });
  return future;
}

}  // namespace td::shell
