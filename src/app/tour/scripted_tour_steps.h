#pragma once

// The steps of the scripted tour (private to its two source files).

#include <QString>
#include <functional>

#include "app/kit/screen.h"

namespace halvio::app::detail {

struct TourStep {
  QString name;
  // Done when it answers true; an empty answer in why means "not yet",
  // a non-empty one after the limit is the cause of the failure.
  std::function<bool(QString& why)> ready;
  std::function<void()> act;  // run once the step is ready (may be empty)
  QString line;               // printed when it worked
  // A cause when the step can no longer come (a sign-in refused): the tour
  // fails at once rather than at the limit. May be empty.
  std::function<QString()> failed = {};
};

// What the window shows: the screen at the top of what `screen` presents.
inline kit::Screen* topOf(kit::Screen* screen) {
  while (screen && screen->presentedScreen()) screen = screen->presentedScreen();
  return screen;
}

}  // namespace halvio::app::detail
