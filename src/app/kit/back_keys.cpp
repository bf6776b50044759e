/*
 * Makes one shortcut per key on owner and returns them sorted by whether they may cancel.
 */
#include "app/kit/back_keys.h"

#include <QKeySequence>
#include <QShortcut>

namespace halvio::kit {

BackKeys addBackKeys(QWidget* owner, std::function<void(bool cancel)> back) {
  BackKeys keys;
  for (QKeyCombination combination : {Qt::ALT | Qt::Key_Left, QKeyCombination(Qt::Key_Backspace),
                                      QKeyCombination(Qt::Key_Escape)}) {
    auto* shortcut = new QShortcut(QKeySequence(combination), owner);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    const bool cancel = combination.key() == Qt::Key_Escape;
    (cancel ? keys.cancel : keys.back).append(shortcut);
    // Each connection holds its own copy of back, so the callback outlives this call; with owner
    // as context, none comes after owner is gone.
    QObject::connect(shortcut, &QShortcut::activated, owner, [back, cancel] { back(cancel); });
  }
  return keys;
}

}  // namespace halvio::kit
