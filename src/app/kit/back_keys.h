#pragma once

#include <QList>
#include <functional>

class QShortcut;
class QWidget;

namespace halvio::kit {

// The desktop's keys that leave a screen: Alt+Left (the Back key),
// Backspace and Escape, active while the keyboard focus is inside owner (a
// text field keeps its Backspace). Each calls back with whether it was
// Escape, which may also cancel where the others only go back. The
// shortcuts belong to owner; disabling one leaves its key to the screen.
struct BackKeys {
  QList<QShortcut*> back;    // Alt+Left, Backspace
  QList<QShortcut*> cancel;  // Escape
};
BackKeys addBackKeys(QWidget* owner, std::function<void(bool cancel)> back);

}  // namespace halvio::kit
