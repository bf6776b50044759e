/*
 * Finds an area's most frequent colour and counts the pixels whose lightness is far enough from
 * it. areaInShot supplies such an area for a widget, in the image's own pixels.
 */
#include "app/kit/contrast_check.h"

#include <QHash>
#include <cstdlib>

namespace halvio::kit {

AreaContrast areaContrast(const QImage& shot, const QRect& area, int minDifference) {
  AreaContrast result;
  const QRect inside = area.intersected(shot.rect());
  // Nothing to look at leaves an invalid ground colour and 0 markings.
  if (inside.isEmpty()) return result;
  const QImage pixels = shot.convertToFormat(QImage::Format_RGB32);
  QHash<QRgb, int> counts;
  // The mask drops the alpha byte, so pixels are counted by colour alone.
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[pixels.pixel(x, y) & 0xffffff];
  QRgb ground = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) {
      most = it.value();
      ground = it.key();
    }
  result.ground = QColor::fromRgb(ground);
  const int groundLightness = result.ground.lightness();
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (std::abs(QColor::fromRgb(it.key()).lightness() - groundLightness) >= minDifference)
      result.markings += it.value();
  return result;
}

QRect areaInShot(const QWidget* window, const QWidget* part, const QImage& shot) {
  if (!window || !part || window->width() <= 0) return QRect();
  const QPoint topLeft = part->mapTo(window, QPoint(0, 0));
  // A grab has the window's size times the device pixel ratio.
  const double scale = static_cast<double>(shot.width()) / window->width();
  // The ratio of the widths serves both axes, and fractions are cut off: at a scale of 1.5, x =
  // 101 becomes 151.
  return QRect(QPoint(static_cast<int>(topLeft.x() * scale), static_cast<int>(topLeft.y() * scale)),
               QSize(static_cast<int>(part->width() * scale), static_cast<int>(part->height() * scale)));
}

}  // namespace halvio::kit
