/*
 * want() replaces the queue under the mutex and starts worker() if none is running. The worker
 * takes one path and the current bound under that same mutex, then decodes and reports with it
 * released.
 */
#include "app/screens/picture_decoder.h"

#include "app/kit/background_pool.h"

namespace halvio::app {

PictureDecoder::PictureDecoder(Decode decode, Decoded decoded)
    : m_decode(std::move(decode)), m_decoded(std::move(decoded)) {}

void PictureDecoder::want(const QStringList& paths, QSize bound) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_wanted.assign(paths.begin(), paths.end());
  m_bound = bound;
  if (!m_running && !m_wanted.empty()) {
    m_running = true;
    // shared_from_this() needs a decoder already owned by a shared_ptr; the captured pointer keeps
    // it alive until the loop ends.
    kit::startWorkerThread([self = shared_from_this()] { self->worker(); });
  }
}

bool PictureDecoder::idle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_running;
}

void PictureDecoder::worker() {
  for (;;) {
    QString path;
    QSize bound;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_wanted.empty() || kit::backgroundStopRequested()) {
        // Given up under the same hold of the lock: a later want starts a
        // new thread.
        m_wanted.clear();
        m_running = false;
        return;
      }
      path = m_wanted.front();
      m_wanted.pop_front();
      bound = m_bound;
    }
    // Runs unlocked, so want() isn't held up by a decode.
    const QImage picture = m_decode ? m_decode(path, bound) : QImage();
    if (m_decoded) m_decoded(path, picture);
  }
}

}  // namespace halvio::app
