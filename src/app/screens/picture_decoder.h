#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace halvio::app {

// Decodes the gallery's pictures on a thread of its own, one at a time (a
// large photo needs its full size in memory while it is decoded), the most
// wanted first: the gallery names the pictures it wants now (the one shown,
// then its neighbours) and pictures it no longer wants are dropped before
// they start. The thread ends when nothing is wanted (or the application
// ends); the next want starts a new one. The thread holds the decoder, not
// the gallery.
//
// Threads: want() on any thread; decoded runs on the decoding thread.
class PictureDecoder : public std::enable_shared_from_this<PictureDecoder> {
 public:
  // decoded(path, picture): picture is null when the file cannot be read.
  using Decoded = std::function<void(const QString& path, const QImage& picture)>;
  using Decode = std::function<QImage(const QString& path, QSize bound)>;

  PictureDecoder(Decode decode, Decoded decoded);

  // The pictures wanted now, most wanted first, each decoded no larger than
  // bound; replaces what was wanted before (a picture being decoded goes on).
  void want(const QStringList& paths, QSize bound);
  // Nothing waits and nothing is being decoded.
  bool idle() const;

 private:
  void worker();

  mutable std::mutex m_mutex;  // guards the fields below
  std::deque<QString> m_wanted;
  QSize m_bound;
  bool m_running = false;
  Decode m_decode;
  Decoded m_decoded;
};

}  // namespace halvio::app
