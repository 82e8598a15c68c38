#pragma once

// POST /ai-threads/pick: the shell page's channel to a waiting AI picker. A body with `alive`
// true is a heartbeat (the picker is on screen); any other body is the person's answer, handed
// whole to the picker waiting under its `id`. Only Tessaren's own page may answer: a web page at
// an admitted origin, or a caller with no page at all, could otherwise choose for the person.

#include "ai/inject/delivery.h"

namespace td::ai {

// The route answers the picks of this delivery, whose pick memory holds their waiters; the
// delivery outlives the route table.
void install_picker_routes(Delivery& delivery);

}  // namespace td::ai
