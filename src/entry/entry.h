#pragma once

namespace td::entry {

// The program's entry: decides what kind of run this is (a helper run or the application),
// prepares the process environment, logging and ports, then hands over to the application run.
// Returns the process exit status.
int tessaren_main(int argc, char** argv);

}  // namespace td::entry
