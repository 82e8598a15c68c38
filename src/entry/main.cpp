#include "entry/entry.h"

int main(int argc, char** argv) { return td::entry::tessaren_main(argc, argv); }
