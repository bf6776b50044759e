#pragma once

#include <QList>
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace halvio::kit {

// One button of an alert or an action sheet: its text and the tag that the
// answer reports.
struct AlertButton {
  QString title;
  int tag;
};

// A non-blocking alert: a dialog of parent's window (no minimise or maximise,
// its title whole), shown over it, returns at once. An alert with two
// buttons or more is a question, window-modal; one with a single button is
// a notice that does not hold the window (it closes with the window). An
// alert told once its window was closed (hidden after it showed) goes with
// it: it is not shown, nor answered. When
// the user presses a button, answered runs with that button's tag on the GUI
// thread and the dialog goes away. cancelIndex (into buttons, -1 for none)
// names the button that Escape and closing the dialog press (also a close by
// the caller). Answered at most once. The dialog is deleted once closed. It
// takes the keyboard focus, on the cancel button (else the first); Tab
// moves it, and Return presses the button that has it (the only one drawn
// as the default). The title is taken as a name (kit::shownName is applied
// to it); the message and the buttons are shown as given, so a message
// that quotes a name holds it as shownName made it.
QDialog* showAlert(QWidget* parent, const QString& title, const QString& message, const QList<AlertButton>& buttons,
                   int cancelIndex, std::function<void(int tag)> answered);

// A non-blocking action sheet: a list of actions under an optional title,
// one button below another, the cancel button (cancelIndex) last; otherwise
// as showAlert.
QDialog* showActionSheet(QWidget* parent, const QString& title, const QList<AlertButton>& buttons, int cancelIndex,
                         std::function<void(int tag)> answered);

// An open alert's message now (it follows what it asks about); wrapped as
// the first one was. Nothing when alert is null or has no message.
void setAlertMessage(QDialog* alert, const QString& message);

}  // namespace halvio::kit
