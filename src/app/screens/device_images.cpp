/*
 * Turns a device's model and connection state into an image name, and such a name into a 64 by 64
 * icon that is painted rather than loaded. The name is the only link between the two steps, so the
 * "Router" prefix and the "_Offline.png" suffix must stay the same in both.
 */
#include "app/screens/device_images.h"

#include <QPainter>
#include <QPixmap>
#include <cctype>

namespace halvio::app {
namespace {

const char* const kStorageImage = "Storage";

// Model identifiers (lower case, no spaces) and their image base names; the
// first match wins.
struct ModelImage {
  const char* model;
  const char* image;
};
const ModelImage kModelImages[] = {
    {"router", "Router"}, {"hr1100", "Router"}, {"hr1200", "Router"}, {"hr1300", "Router"},
    {"hr1750", "Router"}, {"hr1900", "Router"},
};

}  // namespace

// "HR 1100", not connected, becomes the key "hr1100" and gives "Router_Offline.png". The whole key
// must match a row: an empty or unlisted model falls back to the storage image.
QString imageNameForDevice(const std::string& model, bool connected) {
  std::string key;
  for (char c : model)
    if (c != ' ') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  QString base = QString::fromLatin1(kStorageImage);
  if (!key.empty())
    for (const ModelImage& row : kModelImages)
      if (key == row.model) {
        base = QString::fromLatin1(row.image);
        break;
      }
  return base + (connected ? QStringLiteral(".png") : QStringLiteral("_Offline.png"));
}

QIcon deviceImage(const QString& imageName) {
  const bool offline = imageName.endsWith(QStringLiteral("_Offline.png"));
  const bool router = imageName.startsWith(QStringLiteral("Router"));
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor body = offline ? QColor(170, 170, 170) : QColor(40, 110, 190);
  p.setPen(QPen(body.darker(130), 2));
  p.setBrush(body);
  if (router) {
    p.drawRoundedRect(QRectF(6, 34, 52, 18), 4, 4);
    p.drawLine(QPointF(16, 34), QPointF(12, 12));
    p.drawLine(QPointF(48, 34), QPointF(52, 12));
  } else {
    p.drawRoundedRect(QRectF(14, 6, 36, 52), 5, 5);
    p.setBrush(body.lighter(140));
    // Three bars, 12 apart, with their tops at 14, 26 and 38.
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(20, 14 + i * 12, 24, 6));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(offline ? QColor(120, 120, 120) : QColor(60, 200, 90));
  p.drawEllipse(QPointF(router ? 32 : 32, router ? 43 : 52), 3, 3);
  return QIcon(pixmap);
}

}  // namespace halvio::app
