#include "app/screens/web_link_dialog.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/text_fit.h"
#include "app/kit/strings.h"

namespace halvio::app {
namespace {

std::function<bool(const QUrl&)>& mailOpener() {
  static std::function<bool(const QUrl&)> opener;
  return opener;
}

}  // namespace

void WebLinkDialog::setMailOpenerForTests(std::function<bool(const QUrl&)> opener) {
  mailOpener() = std::move(opener);
}

QUrl WebLinkDialog::mailAddress(const QString& link) {
  const QByteArray address = "mailto:?subject=" + QUrl::toPercentEncoding(QStringLiteral("Web Link from Halvio")) +
                             "&body=" + QUrl::toPercentEncoding(link);
  return QUrl::fromEncoded(address, QUrl::StrictMode);
}

WebLinkDialog::WebLinkDialog(QWidget* parent, const QString& link)
    : QDialog(parent),
      m_link(link),
      m_field(new QLineEdit(link, this)),
      m_copy(new QPushButton(kit::localized("COPY"), this)),
      m_mail(new QPushButton(kit::localized("MAIL_LINK"), this)),
      m_status(new kit::WrappingLabel(this)) {
  setObjectName("webLinkDialog");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(kit::localized("WEB_LINK"));
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel("<b>" + kit::localized("WEB_LINK").toHtmlEscaped() + "</b>", this);
  layout->addWidget(heading);
  // Read-only, but selectable and focusable: the text can be marked and copied.
  m_field->setObjectName("webLinkField");
  m_field->setReadOnly(true);
  m_field->setCursorPosition(0);
  // The whole link where the window has room, and never wider than the
  // window (at its narrowest a long link scrolls in its field): the field
  // has a row of its own, the buttons go under it.
  const int widest = parent ? parent->window()->width() : QWIDGETSIZE_MAX;
  const QMargins margins = layout->contentsMargins();
  m_field->setMinimumWidth(
      std::min(m_field->fontMetrics().horizontalAdvance(link) + 24, widest - margins.left() - margins.right()));
  layout->addWidget(m_field);
  auto* close = new QPushButton(kit::localized("CLOSE"), this);
  close->setObjectName("closeButton");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_copy);
  buttons->addWidget(m_mail);
  buttons->addStretch(1);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  m_status->setObjectName("webLinkStatus");
  m_status->setTextFormat(Qt::PlainText);
  m_status->setWordWrap(true);
  layout->addWidget(m_status);
  for (QPushButton* button : {m_copy, m_mail, close}) button->setAutoDefault(false);
  connect(m_copy, &QPushButton::clicked, this, &WebLinkDialog::copy);
  connect(m_mail, &QPushButton::clicked, this, &WebLinkDialog::sendByMail);
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  m_field->setFocus();
  m_field->selectAll();
}

QString WebLinkDialog::statusText() const { return m_status->wholeText(); }

void WebLinkDialog::keyPressEvent(QKeyEvent* event) {
  // A button that is not an auto-default one leaves Return to its dialog:
  // the one with the focus is pressed, as desktop dialogs do.
  const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (returnKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
    if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled()) {
      button->click();
      return;
    }
  QDialog::keyPressEvent(event);
}

void WebLinkDialog::copy() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(m_link, QClipboard::Clipboard);
  if (clipboard->supportsSelection()) clipboard->setText(m_link, QClipboard::Selection);
  setStatus(kit::localized("LINK_COPIED"));
}

void WebLinkDialog::setStatus(const QString& text) {
  m_status->setText(text);
  // The dialog was sized before the line had a text: it grows to the height
  // the wrapped line needs at the dialog's width, so nothing is clipped.
  layout()->activate();
  const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                   : layout()->totalSizeHint().height();
  if (height() < needed) resize(width(), needed);
}

bool WebLinkDialog::sendByMail() {
  const QUrl mail = mailAddress(m_link);
  const bool opened = mailOpener() ? mailOpener()(mail) : QDesktopServices::openUrl(mail);
  setStatus(kit::localized(opened ? "MAIL_OPENED" : "NO_MAIL_PROGRAM"));
  return opened;
}

}  // namespace halvio::app
