#pragma once

#include <QString>
#include <QUrl>
#include <boost/signals2/connection.hpp>

#include "app/kit/screen.h"
#include "model/model.h"

class QLabel;
namespace halvio::kit {
class WrappingLabel;
}
class QLineEdit;
class QPushButton;

namespace halvio::app {

class ActivityIndicator;

// The modal sign-in screen: account user name and password, the sign-in
// button (sign-out when opened while signed in), the last sign-in error and
// two links to the account portal. It never waits for the sign-in: the
// Model signs in on the background pool. When the Model enters its
// signing-in state the screen hands the typed pair to the application
// delegate (which keeps the password in the keyring once signed in) and
// stays, its activity indicator spinning, until the attempt ends: signed in
// (or the offline view of the stored account) closes it, a refusal shows
// its cause once, under the button, until the user edits a field, and the
// fields are there to try again. Return signs in once both are filled.
class LoginViewController : public kit::Screen {
  Q_OBJECT
 public:
  explicit LoginViewController(QWidget* parent = nullptr);
  ~LoginViewController() override;

  // The account portal's page ("auth", "forgotaccount") at the host of the
  // account service.
  static QUrl portalPage(const QString& page);

  void modelStateChanged(int state);
  void updateUI();
  void enableLoginButton();
  void login();
  void restoreCredentials();
  void createMyCorvaneCreds();

  QLineEdit* userField() const { return m_userField; }
  QLineEdit* passwordField() const { return m_passwordField; }
  QPushButton* loginButton() const { return m_loginButton; }
  QPushButton* restorePasswordButton() const { return m_restorePasswordButton; }
  QPushButton* dontHaveSSOButton() const { return m_dontHaveSSOButton; }
  // Empty while no error is shown.
  QString errorText() const;
  // The indicator spins while a sign-in started here runs.
  bool signingIn() const { return m_signingIn; }

 signals:
  // Sent each time the indicator starts or stops spinning.
  void signingInChanged(bool signingIn);

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  void viewDidDisappear() override;

 private:
  void showError(const Model::Error& error);
  void setSigningIn(bool signingIn);

  QLineEdit* m_userField;
  QLineEdit* m_passwordField;
  QPushButton* m_loginButton;
  QPushButton* m_restorePasswordButton;
  QLabel* m_infoLabel;
  kit::WrappingLabel* m_errorLabel;
  QLabel* m_loginSSOLabel;
  QPushButton* m_dontHaveSSOButton;
  QLabel* m_footer;
  ActivityIndicator* m_activity;
  bool m_signingIn = false;
  boost::signals2::scoped_connection m_cnModelStateChanged;
};

}  // namespace halvio::app
