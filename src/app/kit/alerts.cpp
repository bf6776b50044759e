#include "app/kit/alerts.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <memory>

#include "app/kit/application_names.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"
#include "platform/log.h"

namespace halvio::kit {
namespace {

// What a window manager's title bar takes beside the title (its icon and
// buttons, margins).
constexpr int kTitleBarRoom = 128;
// No wider than this for a title, or than the main window when it is wider.
constexpr int kWidestForTitle = 480;

QDialog* build(QWidget* parent, const QString& givenTitle, const QString& message,
               const QList<AlertButton>& buttons, int cancelIndex, std::function<void(int)> answered,
               bool sheet) {
  // A title is often a name from a device (an action sheet's file): one line.
  const QString title = shownName(givenTitle);
  // A dialog of the main window (a child of one of its widgets), over it: a
  // title and a close button, no minimise or maximise, and wide enough for
  // its title to be read whole.
  auto* dialog = new QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // A question holds its window until it is answered. A notice (one button)
  // does not: closing the window ends the program, and the notice goes with
  // it (a window a dialog holds takes no close from the window manager).
  const bool notice = buttons.size() <= 1 && !sheet;
  dialog->setWindowModality(notice ? Qt::NonModal : Qt::WindowModal);
  dialog->setWindowTitle(title);
  const int widest = std::max(kWidestForTitle, parent ? parent->window()->width() : 0);
  QFont titleFont = dialog->font();  // title bars draw it bold
  titleFont.setBold(true);
  // As the title bar shows it: with the application's name (also in place
  // of an empty title).
  const QString shownTitle = windowTitleAsShown(title);
  dialog->setMinimumWidth(std::min(widest, QFontMetrics(titleFont).horizontalAdvance(shownTitle) + kTitleBarRoom));
  auto* layout = new QVBoxLayout(dialog);
  if (!title.isEmpty() && !sheet) {
    // One line: a long name is elided in its middle (whole in its tool tip).
    auto* heading = new ElidedLabel(dialog);
    heading->setFont(titleFont);
    heading->setFullText(title);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
  }
  const QString text = sheet ? title : message;
  if (!text.isEmpty()) {
    // A question wraps, a long name in it too, at any width.
    auto* label = new WrappingLabel(text, dialog);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName("alertMessage");
    layout->addWidget(label);
  }
  QBoxLayout* row = sheet ? static_cast<QBoxLayout*>(new QVBoxLayout) : new QHBoxLayout;
  layout->addLayout(row);
  // Answered once: by a button, or by Escape/closing through the cancel button.
  auto pending = std::make_shared<std::function<void(int)>>(std::move(answered));
  auto answer = [dialog, pending](int tag) {
    auto call = std::move(*pending);
    *pending = nullptr;
    dialog->close();
    if (call) call(tag);
  };
  QList<int> order;
  for (int i = 0; i < buttons.size(); ++i)
    if (!sheet || i != cancelIndex) order.append(i);
  if (sheet && cancelIndex >= 0 && cancelIndex < buttons.size()) order.append(cancelIndex);
  // The alert takes the keyboard focus on its cancel button (else its first),
  // the safe answer; Tab moves it to the others. As desktop dialogs do, the
  // button with the focus is the one Return presses and the only one drawn
  // as the default: each button is an auto-default one, which becomes the
  // dialog's default while it has the focus.
  QPushButton* focused = nullptr;
  for (int i : order) {
    auto* button = new QPushButton(buttons[i].title, dialog);
    button->setObjectName(QStringLiteral("alertButton%1").arg(i));
    button->setAutoDefault(true);
    const int tag = buttons[i].tag;
    QObject::connect(button, &QPushButton::clicked, dialog, [answer, tag] { answer(tag); });
    row->addWidget(button);
    if (!focused || i == cancelIndex) focused = button;
  }
  if (focused) {
    focused->setDefault(true);
    focused->setFocus(Qt::OtherFocusReason);
  }
  QObject::connect(dialog, &QDialog::rejected, dialog, [pending, buttons, cancelIndex] {
    // Escape or the window's close: the cancel button, when there is one.
    if (!*pending || cancelIndex < 0 || cancelIndex >= buttons.size()) return;
    auto call = std::move(*pending);
    *pending = nullptr;
    call(buttons[cancelIndex].tag);
  });
  // An alert of a window the user closed (hidden after it showed) goes with
  // it: one told then (the keyring's answer to the write the close asked
  // for) has no window to stand over, and a window shown then would drop
  // the end the close asked for (the program ran on behind it). A window
  // not shown yet (the launch) gets its alerts as before.
  QWidget* const window = parent ? parent->window() : nullptr;
  if (window && window->isHidden() && window->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
    HALVIO_LOG("alert not shown, its window is closed: " << halvio::quotedForLog(title.toStdString()) << ": "
                                                         << halvio::quotedForLog(message.toStdString()));
    dialog->close();  // deleted (never answered)
    return dialog;
  }
  // open() would make a notice window-modal too.
  if (notice)
    dialog->show();
  else
    dialog->open();
  dialog->raise();
  dialog->activateWindow();
  return dialog;
}

}  // namespace

QDialog* showAlert(QWidget* parent, const QString& title, const QString& message, const QList<AlertButton>& buttons,
                   int cancelIndex, std::function<void(int)> answered) {
  return build(parent, title, message, buttons, cancelIndex, std::move(answered), false);
}

QDialog* showActionSheet(QWidget* parent, const QString& title, const QList<AlertButton>& buttons, int cancelIndex,
                         std::function<void(int)> answered) {
  return build(parent, title, QString(), buttons, cancelIndex, std::move(answered), true);
}

void setAlertMessage(QDialog* alert, const QString& message) {
  if (!alert) return;
  if (auto* label = alert->findChild<WrappingLabel*>("alertMessage")) label->setText(message);
}

}  // namespace halvio::kit
