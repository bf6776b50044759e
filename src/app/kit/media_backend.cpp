/*
 * Sets one process-wide environment variable; setenv's overwrite flag is the inverse of
 * keepUserChoice.
 */
#include "app/kit/media_backend.h"

#include <stdlib.h>

namespace halvio::kit {

void chooseMediaBackend(bool keepUserChoice) { ::setenv("QT_MEDIA_BACKEND", "ffmpeg", keepUserChoice ? 0 : 1); }

}  // namespace halvio::kit
