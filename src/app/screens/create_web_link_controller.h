#pragma once

#include <QDateTime>
#include <QPointer>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/kit/screen.h"
#include "app/kit/text_fit.h"

class File;
class QCheckBox;
#include <QDialog>
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvio::kit {
class ProgressOverlay;
}

namespace halvio::app {

// The form that creates a web link to a file on the account service: an
// optional password, the expiry (5 downloads at first; the expiration
// screen changes it to a count or a date) and whether the owner is told when
// the link is used. With "Requires a password" on and no password typed,
// Create does nothing (it is disabled, and a line beside the field says
// why). Create asks the Model in the background under a progress
// overlay; the link goes to the result function. A link allowing 0
// downloads is refused before anything is sent, and a failed creation is
// shown on the form, which stays.
class CreateWebLinkController : public kit::Screen {
  Q_OBJECT
 public:
  using Result = std::function<void(const std::string& link)>;

  // What the form sends.
  struct Request {
    std::string url;
    std::string password;
    std::int32_t downloads = 0;
    std::int64_t expiry = 0;  // ms since 1970, 0 for none
    bool notify = false;
  };

  CreateWebLinkController(boost::shared_ptr<File> file, Result result, QWidget* parent = nullptr);

  long long numberOfDownloads() const { return m_numberOfDownloads; }
  std::optional<QDateTime> expirationDate() const { return m_expirationDate; }
  // The expiration screen's answer (also used by tests).
  void setExpiration(long long downloads, std::optional<QDateTime> date);
  Request request() const;

  QLabel* fileNameLabel() const { return m_fileName; }
  QCheckBox* requiresPasswordSwitch() const { return m_requiresPassword; }
  QLineEdit* passwordField() const { return m_passwordField; }
  QLabel* passwordHint() const { return m_passwordHint; }
  QPushButton* expirationCell() const { return m_expirationCell; }
  QCheckBox* notifyClickedSwitch() const { return m_notifyClicked; }
  QPushButton* createButton() const { return m_createButton; }
  QDialog* errorAlert() const { return m_alert; }
  bool creating() const { return m_creating; }

  void createButtonClicked();
  void openExpiration();

 private:
  void updateExpirationCell();
  bool lacksPassword() const;
  void updateCreateButton();
  void finished(const std::string& link, const QString& error);

  boost::shared_ptr<File> m_file;
  Result m_result;
  long long m_numberOfDownloads = 5;
  std::optional<QDateTime> m_expirationDate;
  kit::ElidedLabel* m_fileName;
  QCheckBox* m_requiresPassword;
  QLineEdit* m_passwordField;
  QLabel* m_passwordHint;
  QPushButton* m_expirationCell;
  QCheckBox* m_notifyClicked;
  QPushButton* m_createButton;
  kit::ProgressOverlay* m_progress = nullptr;
  QPointer<QDialog> m_alert;
  bool m_creating = false;
};

}  // namespace halvio::app
