// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/login_view_controller.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/kit/text_fit.h"
#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/strings.h"
#include "app/shell/app_delegate.h"
#include "app/shell/status_header_view.h"
#include "cloud/cloud_settings.h"
#include "model/model.h"

namespace halvio::app {
namespace {

QPushButton* linkButton(QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet("color: rgb(0, 122, 255); text-align: left; border: none;");
  return button;
}

void styleField(QLineEdit* field) {
  // Insets of 5 on the left and right, a light grey border of width 1.
  field->setTextMargins(5, 0, 5, 0);
  field->setStyleSheet("QLineEdit { border: 1px solid lightgray; padding: 3px; }");
  field->setClearButtonEnabled(true);
}

}  // namespace

LoginViewController::LoginViewController(QWidget* parent)
    : Screen(parent),
      m_userField(new QLineEdit(this)),
      m_passwordField(new QLineEdit(this)),
      m_loginButton(new QPushButton(this)),
      m_restorePasswordButton(linkButton(this)),
      m_infoLabel(new QLabel(this)),
      m_errorLabel(new kit::WrappingLabel(this)),
      m_loginSSOLabel(new QLabel(this)),
      m_dontHaveSSOButton(linkButton(this)),
      m_footer(new QLabel(this)),
      m_activity(new ActivityIndicator(this)) {
  setObjectName("loginScreen");
  setTitle(kit::localized("SIGN_ON"));
  m_userField->setObjectName("userField");
  m_passwordField->setObjectName("passwordField");
  m_passwordField->setEchoMode(QLineEdit::Password);
  for (QLabel* label : std::initializer_list<QLabel*>{m_infoLabel, m_errorLabel, m_loginSSOLabel, m_footer}) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
  }
  m_errorLabel->setStyleSheet("color: red;");
  m_errorLabel->hide();
  m_footer->setStyleSheet("color: red; background: transparent;");
  m_footer->setAlignment(Qt::AlignCenter);
  m_footer->setFixedHeight(30);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_loginSSOLabel);
  layout->addWidget(m_userField);
  layout->addWidget(m_passwordField);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(m_loginButton, 1);
  m_activity->setFixedSize(20, 20);
  m_activity->setObjectName("signInActivity");
  buttonRow->addWidget(m_activity);
  layout->addLayout(buttonRow);
  layout->addWidget(m_errorLabel);
  layout->addWidget(m_footer);
  layout->addWidget(m_restorePasswordButton);
  layout->addWidget(m_dontHaveSSOButton);
  layout->addWidget(m_infoLabel);
  layout->addStretch(1);

  connect(m_loginButton, &QPushButton::clicked, this, &LoginViewController::login);
  connect(m_restorePasswordButton, &QPushButton::clicked, this, &LoginViewController::restoreCredentials);
  connect(m_dontHaveSSOButton, &QPushButton::clicked, this, &LoginViewController::createMyCorvaneCreds);
  // Return signs in, as the button would, once both fields are filled (and
  // it may); in the user name with no password yet it moves on to the
  // password.
  connect(m_userField, &QLineEdit::returnPressed, this, [this] {
    enableLoginButton();
    if (!m_passwordField->text().isEmpty() && m_loginButton->isEnabled())
      login();
    else
      m_passwordField->setFocus();
  });
  connect(m_passwordField, &QLineEdit::returnPressed, this, [this] {
    enableLoginButton();
    if (m_loginButton->isEnabled()) login();
  });
  for (QLineEdit* field : {m_userField, m_passwordField}) {
    connect(field, &QLineEdit::textChanged, this, &LoginViewController::enableLoginButton);
    connect(field, &QLineEdit::editingFinished, this, &LoginViewController::enableLoginButton);
    // A refusal is of what was typed then: it goes once the user edits.
    connect(field, &QLineEdit::textEdited, this, [this] { showError(Model::Error(0, 0)); });
  }
}

LoginViewController::~LoginViewController() = default;

QUrl LoginViewController::portalPage(const QString& page) {
  const QString host = QUrl(QString::fromStdString(Model::cloudSettings().baseUrl)).authority();
  return QUrl(QStringLiteral("https://%1/client/index.html#page=%2").arg(host, page));
}

void LoginViewController::viewDidLoad() {
  const Model::Error error = Model::existing() ? Model::existing()->lastError() : Model::Error(0, 0);
  m_loginSSOLabel->setText(kit::localized("SIGN_IN_MYCORVANE"));
  m_dontHaveSSOButton->setText(kit::localized("AUTH_DONT_HAVE_MYCORVANE"));
  styleField(m_userField);
  styleField(m_passwordField);
  if (AppDelegate* app = AppDelegate::sharedInstance()) {
    m_userField->setText(QString::fromStdString(app->userName()));
    m_passwordField->setText(QString::fromStdString(app->password()));
  }
  m_restorePasswordButton->setText(kit::localized("FORGOT_USERNAME"));
  m_userField->setPlaceholderText(kit::localized("EMAIL"));
  m_passwordField->setPlaceholderText(kit::localized("PASSWORD"));
  m_loginButton->setText(kit::localized("SIGN_ON"));
  m_infoLabel->setText(kit::localized("HV_INFO"));
  showError(error);
  const int state = Model::currentState();
  if (state == Model::State::Online) {
    m_loginButton->setText(kit::localized("LOGOUT"));
    m_userField->setEnabled(false);
    m_passwordField->setEnabled(false);
  } else if (state == Model::State::Login) {
    setSigningIn(true);  // a sign-in runs already: its end decides
  }
  enableLoginButton();
}

void LoginViewController::viewWillAppear() {
  // The keyboard starts where typing is still needed.
  setFocusProxy(m_userField->text().isEmpty() || !m_userField->isEnabled() ? m_userField : m_passwordField);
  QPointer<LoginViewController> guard(this);
  m_cnModelStateChanged.disconnect();
  if (boost::shared_ptr<Model> model = Model::existing())
    m_cnModelStateChanged = model->stateChanged.connect([guard](Model::State::Value v) {
      kit::postToMain(guard, [guard, v] { guard->modelStateChanged(v); });
    });
}

void LoginViewController::viewDidAppear() { updateUI(); }

void LoginViewController::viewDidDisappear() { m_cnModelStateChanged.disconnect(); }

QString LoginViewController::errorText() const { return m_errorLabel->isHidden() ? QString() : m_errorLabel->wholeText(); }

void LoginViewController::updateUI() { enableLoginButton(); }

void LoginViewController::enableLoginButton() {
  const int state = Model::currentState();
  m_loginButton->setEnabled(!m_userField->text().isEmpty() && !m_passwordField->text().isEmpty() &&
                            state != Model::State::Login && state != Model::State::Logout);
}

void LoginViewController::login() {
  m_userField->clearFocus();
  m_passwordField->clearFocus();
  boost::shared_ptr<Model> model = Model::existing();
  if (!model) return;
  const int state = model->state();
  if (state == Model::State::Login || state == Model::State::Online) {
    // Signing out waits for the cloud service: never on the GUI thread. The
    // Model's next states re-evaluate the button.
    kit::runInBackground([model] { model->logout(true); });
    return;
  }
  const std::string user = m_userField->text().toStdString(), password = m_passwordField->text().toStdString();
  if (user.empty() || password.empty()) return;
  // Kept as the user's only once the service accepts them.
  if (AppDelegate* app = AppDelegate::sharedInstance()) app->setPendingSignIn(user, password);
  kit::runInBackground([model, user, password] { model->login(user, password); });
}

void LoginViewController::showError(const Model::Error& error) {
  // Once, under the button (the footer keeps its room, empty).
  const bool shown = error.type() != 0;
  m_errorLabel->setText(shown ? QString::fromUtf8(error.what()) : QString());
  m_errorLabel->setVisible(shown);
}

void LoginViewController::setSigningIn(bool signingIn) {
  const bool changed = m_signingIn != signingIn;
  m_signingIn = signingIn;
  if (signingIn) m_activity->startAnimating();
  else m_activity->stopAnimating();
  m_userField->setEnabled(!signingIn);
  m_passwordField->setEnabled(!signingIn);
  if (changed) emit signingInChanged(signingIn);
}

void LoginViewController::modelStateChanged(int state) {
  if (state > Model::State::Logout || state < 0) return;
  if (state == Model::State::Login) {
    // The screen stays, its indicator spinning, until the attempt ends.
    showError(Model::Error(0, 0));
    setSigningIn(true);
    updateUI();
    return;
  }
  if (m_signingIn) {
    setSigningIn(false);
    // Signed in, or the offline view of the stored account: done here.
    if (state == Model::State::Online || state == Model::State::Cached) {
      dismiss();
      return;
    }
    // Refused: the cause, and the fields to try again.
    if (boost::shared_ptr<Model> model = Model::existing()) showError(model->lastError());
    // The field to correct has the focus, unless another screen is in front.
    if (isVisible()) (m_passwordField->text().isEmpty() ? m_userField : m_passwordField)->setFocus();
  }
  updateUI();
}

void LoginViewController::restoreCredentials() { QDesktopServices::openUrl(portalPage(QStringLiteral("forgotaccount"))); }

void LoginViewController::createMyCorvaneCreds() { QDesktopServices::openUrl(portalPage(QStringLiteral("auth"))); }

}  // namespace halvio::app
