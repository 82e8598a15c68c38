// The owner of a shared precompiled header compiles this empty source; its only use is the
// header every other target reads (cmake/BuildCost.cmake).
