/*
 * Turns Return and Enter into clicks on a button, through an event filter on the button itself or
 * a line edit's returnPressed signal. Both ways click only while the button is enabled.
 */
#include "app/kit/return_keys.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

namespace halvio::kit {
namespace {

class ReturnPresses : public QObject {
 public:
  explicit ReturnPresses(QAbstractButton* button) : QObject(button), m_button(button) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_button) {
        if (m_button->isEnabled()) m_button->click();
        // The key is used up even when the button is disabled, so it does not travel on to the
        // parent.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QAbstractButton> m_button;
};

}  // namespace

void pressOnReturn(QAbstractButton* button) {
  // The filter is the button's child and is deleted with it.
  if (button) button->installEventFilter(new ReturnPresses(button));
}

void pressOnReturn(QLineEdit* field, QAbstractButton* button) {
  if (!field || !button) return;
  QPointer<QAbstractButton> target(button);
  QObject::connect(field, &QLineEdit::returnPressed, button, [target] {
    if (target && target->isEnabled()) target->click();
  });
}

}  // namespace halvio::kit
