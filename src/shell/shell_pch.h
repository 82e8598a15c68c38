// Precompiled for the shell's sources: the GTK and WebKit headers dominate their compile time.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
