#include "ai/threads/settle_tasks.h"

namespace td::ai {

void spawn_settle_new_tab(SettleRequest) {}
void refresh_census_soon() {}

}  // namespace td::ai
