/*
 * Lets the user edit the name and password of one share, stores the pair and has the share opened
 * again. setDevice has to come before the screen loads, because viewDidLoad takes the title and
 * the field texts from that device and share name. save sets the pair on the live share, then
 * writes it to the local database, and calls the delegate only if both steps succeed. Otherwise
 * the screen stays open with the reason in the error label.
 */
#include "app/screens/share_settings_controller.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "app/kit/text_fit.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/screens/shares_view_controller.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/share.h"
#include "platform/log.h"

namespace halvio::app {

ShareSettingsController::ShareSettingsController(QWidget* parent)
    : Screen(parent),
      m_user(new QLineEdit(this)),
      m_password(new QLineEdit(this)),
      m_save(new QPushButton(kit::localized("SAVE_AND_CONNECT"), this)),
      m_error(new kit::WrappingLabel(this)) {
  setObjectName("shareSettings");
  m_user->setObjectName("shareUser");
  m_password->setObjectName("sharePassword");
  // The password is typed unseen and never shown back in clear.
  m_password->setEchoMode(QLineEdit::Password);
  m_error->setTextFormat(Qt::PlainText);
  m_error->setWordWrap(true);
  m_error->setStyleSheet("color: red;");
  m_error->hide();
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(kit::localized("SHARE_CREDENTIALS"), this);
  layout->addWidget(heading);
  auto* form = new QFormLayout;
  form->addRow(kit::localized("USER_NAME"), m_user);
  form->addRow(kit::localized("PASSWORD"), m_password);
  layout->addLayout(form);
  layout->addWidget(m_save);
  layout->addWidget(m_error);
  layout->addStretch(1);
  QObject::connect(m_save, &QPushButton::clicked, this, &ShareSettingsController::save);
}

void ShareSettingsController::setDevice(boost::shared_ptr<Device> device, const QString& shareName) {
  m_device = std::move(device);
  m_shareName = shareName;
}

// Hiding the label is what clears an error; its old text remains, so the hidden state is checked
// first.
QString ShareSettingsController::errorText() const { return m_error->isHidden() ? QString() : m_error->wholeText(); }

void ShareSettingsController::viewDidLoad() {
  setTitle(m_shareName);
  if (!m_device) return;
  LockedShare share = m_device->lockShare(kit::nameBytes(m_shareName));
  // A share no longer on the device leaves both fields empty.
  if (!share.second) return;
  m_user->setText(QString::fromStdString(share->user()));
  m_password->setText(QString::fromStdString(share->password()));
}

void ShareSettingsController::save() {
  if (!m_device) return;
  m_error->hide();
  {
    // The block releases the locked share before the delegate is called, since the delegate's
    // connect leads to the same share being looked up again.
    LockedShare share = m_device->lockShare(kit::nameBytes(m_shareName));
    if (!share.second) {
      m_error->setText(kit::localized("ERROR"));
      m_error->show();
      return;
    }
    const std::string user = m_user->text().toStdString(), password = m_password->text().toStdString();
    share->setCredentials(user.c_str(), password.c_str());
    try {
      // Stored as the catalogue stores every share: comment, user, password.
      DbHelper db;
      db.updateShare(*share);
    } catch (const std::exception& e) {
      // The credentials work for this run; say that they were not kept.
      HALVIO_LOG("Share settings: the credentials of a share could not be stored: "
                 << halvio::quotedForLog(e.what()));
      m_error->setText(kit::shownName(std::string(e.what())));
      m_error->show();
      return;
    }
  }
  // The delegate may be null: the shares screen clears it when it reappears or is destroyed. Its
  // connect pops this screen, so keep this call last.
  if (m_delegate) m_delegate->connect();
}

}  // namespace halvio::app
