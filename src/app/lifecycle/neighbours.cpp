#include "app/lifecycle/neighbours.h"

namespace td::app {

Neighbours& neighbours() {
  static Neighbours* table = new Neighbours();
  return *table;
}

}  // namespace td::app
