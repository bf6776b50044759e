#pragma once

namespace halvio::kit {

// The movie player plays through Qt Multimedia's FFmpeg backend, which needs
// nothing beyond Qt's own packages; Qt's GStreamer backend, its default here,
// crashes when a player is made on a machine without GStreamer's base
// plugins. Call before the first QMediaPlayer is made and before any thread
// starts (it sets the environment). keepUserChoice: a backend already named
// in QT_MEDIA_BACKEND stays.
void chooseMediaBackend(bool keepUserChoice);

}  // namespace halvio::kit
