#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

namespace halvio::kit {

// What a screenshot shows of an area: its ground (the colour most of its
// pixels have) and how many pixels stand out from it (text, lines, marks).
struct AreaContrast {
  QColor ground;
  int markings = 0;  // pixels whose lightness differs from the ground's by minDifference or more
};

// Looks at the pixels of area (clipped to the image) of a screenshot.
AreaContrast areaContrast(const QImage& shot, const QRect& area, int minDifference = 96);

// Where part is drawn in a screenshot of window (a grab of it), in the
// screenshot's pixels.
QRect areaInShot(const QWidget* window, const QWidget* part, const QImage& shot);

}  // namespace halvio::kit
