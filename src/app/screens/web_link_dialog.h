#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>

class QKeyEvent;
class QLabel;
namespace halvio::kit {
class WrappingLabel;
}
class QLineEdit;
class QPushButton;

namespace halvio::app {

// The web link just made: in a field whose text can be selected, with Copy
// (to the clipboard, and to the selection where the desktop has one), Send
// by mail and Close under it. It stays until the user closes it, also when
// no mail program opens the mail, and says what each button did. No wider
// than the window it belongs to (a link longer than that scrolls in its
// field). Tab moves the focus, and Return presses the button that has it
// (none is a default one: Return in the field does nothing). Window-modal,
// non-blocking; deleted once closed. GUI thread.
class WebLinkDialog : public QDialog {
  Q_OBJECT
 public:
  WebLinkDialog(QWidget* parent, const QString& link);

  // The mail with the link: subject "Web Link from Halvio", the link as body.
  static QUrl mailAddress(const QString& link);
  // Who opens the mail; the desktop's mail program unless a test installs
  // its own (false: nothing opened it).
  static void setMailOpenerForTests(std::function<bool(const QUrl&)> opener);

  void copy();
  // False when no mail program opened it (the dialog says so and stays).
  bool sendByMail();

  QLineEdit* linkField() const { return m_field; }
  QPushButton* copyButton() const { return m_copy; }
  QPushButton* mailButton() const { return m_mail; }
  QString statusText() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setStatus(const QString& text);

  QString m_link;
  QLineEdit* m_field;
  QPushButton* m_copy;
  QPushButton* m_mail;
  kit::WrappingLabel* m_status;
};

}  // namespace halvio::app
