#pragma once

// Pictures as the annotate tool and the clipboard pass them: 8-bit RGBA pixels, rows top to
// bottom without gaps, to and from image files. The toolkit's image library is the shell's.

#include "shell/images.h"

namespace td::desktop::parts {

using shell::decode_picture;
using shell::Picture;
using shell::png_from_rgba;

}  // namespace td::desktop::parts
