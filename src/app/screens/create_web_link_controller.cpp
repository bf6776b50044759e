/*
 * Collects the terms of a web link, checks them and has the Model create the link in the
 * background. The widgets and the two expiration members hold the form's state; request() turns
 * them into a plain copy that the background work can use without touching a widget.
 * createButtonClicked() stops early on a missing password or on terms that allow no download, and
 * finished() later receives a link or an error text on the main thread. Between those two,
 * m_creating keeps a second request from starting.
 */
#include "app/screens/create_web_link_controller.h"

#include <QCheckBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/progress_overlay.h"
#include "app/kit/return_keys.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"
#include "app/kit/strings.h"
#include "app/screens/web_link_expiration_controller.h"
#include "model/file.h"
#include "model/model.h"
#include "platform/log.h"

namespace halvio::app {

// The file must not be null: its name is read here and its URL in request().
CreateWebLinkController::CreateWebLinkController(boost::shared_ptr<File> file, Result result, QWidget* parent)
    : Screen(parent),
      m_file(std::move(file)),
      m_result(std::move(result)),
      m_fileName(new kit::ElidedLabel(this)),
      m_requiresPassword(new QCheckBox(kit::localized("REQUIRES_PASSWORD"), this)),
      m_passwordField(new QLineEdit(this)),
      m_passwordHint(new QLabel(kit::localized("WEB_LINK_PASSWORD_NEEDED"), this)),
      m_expirationCell(new QPushButton(this)),
      m_notifyClicked(new QCheckBox(kit::localized("NOTIFY_CLICKED"), this)),
      m_createButton(new QPushButton(kit::localized("CREATE"), this)) {
  setObjectName("createWebLinkScreen");
  setTitle(kit::localized("CREATE_WEB_LINK"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_fileName->setFullText(kit::shownName(m_file->name()));
  form->addRow(kit::localized("FILE_NAME"), m_fileName);
  layout->addLayout(form);
  layout->addWidget(m_requiresPassword);
  m_passwordField->setPlaceholderText(kit::localized("PASSWORD"));
  m_passwordField->setEchoMode(QLineEdit::Password);
  m_passwordField->setEnabled(false);
  layout->addWidget(m_passwordField);
  // Beside the field, while the switch asks for a password that is not typed.
  m_passwordHint->setObjectName("passwordHint");
  m_passwordHint->setWordWrap(true);
  m_passwordHint->setStyleSheet("color: #b00020;");
  m_passwordHint->hide();
  layout->addWidget(m_passwordHint);
  m_expirationCell->setObjectName("expirationCell");
  m_expirationCell->setStyleSheet("text-align: left; padding: 6px;");
  layout->addWidget(new QLabel(kit::localized("EXPIRATION"), this));
  layout->addWidget(m_expirationCell);
  layout->addWidget(m_notifyClicked);
  layout->addWidget(m_createButton);
  layout->addStretch(1);
  // The password field is usable exactly while the switch is on.
  connect(m_requiresPassword, &QCheckBox::toggled, m_passwordField, &QLineEdit::setEnabled);
  connect(m_requiresPassword, &QCheckBox::toggled, this, &CreateWebLinkController::updateCreateButton);
  connect(m_passwordField, &QLineEdit::textChanged, this, &CreateWebLinkController::updateCreateButton);
  connect(m_expirationCell, &QPushButton::clicked, this, &CreateWebLinkController::openExpiration);
  connect(m_createButton, &QPushButton::clicked, this, &CreateWebLinkController::createButtonClicked);
  // Return makes the link from the password field and on Create itself.
  kit::pressOnReturn(m_createButton);
  kit::pressOnReturn(m_passwordField, m_createButton);
  // No expiration answer has come yet, so this shows the starting value of 5 downloads.
  updateExpirationCell();
}

// Only a password of zero length is lacking; a single blank counts as one.
bool CreateWebLinkController::lacksPassword() const {
  return m_requiresPassword->isChecked() && m_passwordField->text().isEmpty();
}

void CreateWebLinkController::updateCreateButton() {
  // A link meant to have a password is never made without one.
  m_passwordHint->setVisible(lacksPassword());
  m_createButton->setEnabled(!m_creating && !lacksPassword());
}

void CreateWebLinkController::setExpiration(long long downloads, std::optional<QDateTime> date) {
  m_numberOfDownloads = downloads;
  m_expirationDate = std::move(date);
  updateExpirationCell();
}

// A count of 1 or more is shown in preference to a date. Otherwise the cell shows the date in the
// locale's long form, without its time of day, or nothing after the colon when no date is set.
void CreateWebLinkController::updateExpirationCell() {
  if (m_numberOfDownloads >= 1) {
    m_expirationCell->setText(QStringLiteral("%1: %2").arg(kit::localized("NUMBER_OF_DOWNLOADS")).arg(m_numberOfDownloads));
  } else {
    const QString date = m_expirationDate ? QLocale().toString(m_expirationDate->date(), QLocale::LongFormat) : QString();
    m_expirationCell->setText(QStringLiteral("%1: %2").arg(kit::localized("EXPIRATION_DATE"), date));
  }
}

void CreateWebLinkController::openExpiration() {
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  QPointer<CreateWebLinkController> guard(this);
  // The screen is opened with one kind of limit: at a count of 5 it gets no date even if one is
  // held, while at 0 or less it gets the date. Its answer may come after this form is gone, hence
  // the guard.
  nav->push(new WebLinkExpirationController(
      m_numberOfDownloads, m_numberOfDownloads <= 0 ? m_expirationDate : std::nullopt,
      [guard](long long downloads, std::optional<QDateTime> date) {
        if (guard) guard->setExpiration(downloads, std::move(date));
      }));
}

CreateWebLinkController::Request CreateWebLinkController::request() const {
  Request r;
  r.url = m_file->url();
  // The field keeps its text when the switch goes off, so a password typed earlier must be left
  // out here.
  if (m_requiresPassword->isChecked()) r.password = m_passwordField->text().toStdString();
  r.downloads = static_cast<std::int32_t>(m_numberOfDownloads);
  r.expiry = m_expirationDate ? static_cast<std::int64_t>(m_expirationDate->toMSecsSinceEpoch()) : 0;
  r.notify = m_notifyClicked->isChecked();
  return r;
}

void CreateWebLinkController::createButtonClicked() {
  if (m_creating || lacksPassword()) return;
  const Request r = request();
  // A link no one may download is no link: refused before anything is sent.
  if (r.downloads == 0 || (r.downloads < 0 && r.expiry <= 0)) {
    m_alert = kit::showAlert(this, kit::localized("ERROR"),
                             QStringLiteral("A web link must allow at least 1 download."),
                             {{kit::localized("OK"), 0}}, 0, [](int) {});
    return;
  }
  m_creating = true;
  m_createButton->setEnabled(false);
  if (!m_progress) m_progress = new kit::ProgressOverlay(this);
  m_progress->showBusy(kit::localized("CREATE_WEB_LINK"));
  QPointer<CreateWebLinkController> guard(this);
  kit::runInBackground([guard, r] {
    std::string link;
    QString error;
    try {
      // The shared pointer keeps the Model alive through the call. With no Model, the throw lands
      // in the handler below and is shown like any other failure.
      boost::shared_ptr<Model> model = Model::existing();
      if (!model) throw std::runtime_error("not signed in");
      link = model->createWebLink(r.url, r.password, r.downloads, r.expiry, r.notify ? 1 : 0);
      // Here a failure comes back as an empty link instead of an exception; it is given a text
      // because finished() tells the outcomes apart by the error alone.
      if (link.empty()) error = QStringLiteral("The file's device is no longer in the list of devices.");
    } catch (const std::exception& e) {
      error = kit::shownName(std::string(e.what()));
      if (error.isEmpty()) error = kit::localized("SOME_ERROR_TRY_AGAIN");
      HALVIO_LOG("web link: " << halvio::quotedForLog(halvio::redact(e.what())));
    }
    kit::postToMain(guard, [guard, link, error] { guard->finished(link, error); });
  });
}

void CreateWebLinkController::finished(const std::string& link, const QString& error) {
  // Must come before updateCreateButton(), which keeps Create disabled while m_creating is set.
  m_creating = false;
  updateCreateButton();
  if (m_progress) m_progress->hide();
  if (!error.isEmpty()) {
    m_alert = kit::showAlert(this, kit::localized("ERROR"), error, {{kit::localized("OK"), 0}}, 0, [](int) {});
    return;
  }
  // The form does not dismiss itself on success; what happens to it next is up to the receiver of
  // the link.
  if (m_result) m_result(link);
}

}  // namespace halvio::app
