// The alert the application shows by itself at start-up (the password cannot
// be remembered on this desktop), as the root tab bar shows it: over the
// screen on top, drawn (its title, the reason and OK stand out from the
// dialog's ground in a screenshot), taking the keys, closed by Return.
#include "screens/screens_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "app/kit/contrast_check.h"
#include "kit/drawn_texts.h"

namespace halvio::test {
namespace {

class StartAlert : public ScreensFixture {};

QDialog* shownDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

TEST_F(StartAlert, ThePasswordAlertIsDrawnOverTheScreenOnTopAndReturnClosesIt) {
  show();
  // Signed out with nothing stored: the sign-in screen is on top.
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 5000));
  const QString title = "Password not remembered";
  const QString reason = "Your password cannot be remembered on this desktop: no keyring can be reached.";
  tabs->tellUser(title, reason);
  QPointer<QDialog> alert = shownDialog();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->parentWidget(), host->top()) << "over the sign-in screen";
  const QStringList drawn = drawnTexts(alert);
  EXPECT_TRUE(drawn.contains(title)) << drawn.join(" | ").toStdString();
  EXPECT_TRUE(drawn.join(" ").contains("no keyring can be reached.")) << drawn.join(" | ").toStdString();
  EXPECT_TRUE(drawn.contains("OK")) << drawn.join(" | ").toStdString();
  const QImage shot = alert->grab().toImage();
  saveScreenshot(alert, "start-alert-password");
  const QLabel* message = alert->findChild<QLabel*>("alertMessage");
  const QPushButton* ok = alert->findChild<QPushButton*>("alertButton0");
  ASSERT_TRUE(message && ok);
  const halvio::kit::AreaContrast text = halvio::kit::areaContrast(shot, halvio::kit::areaInShot(alert, message, shot));
  EXPECT_GT(text.markings, 20) << "the reason is not drawn";
  EXPECT_GT(text.ground.lightness(), 128) << "the reason lies on a dark ground";
  EXPECT_GT(halvio::kit::areaContrast(shot, halvio::kit::areaInShot(alert, ok, shot)).markings, 20)
      << "OK is not drawn";
  ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == alert; }, 2000));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(processUntil([&] { return !alert || !alert->isVisible(); }, 2000));
  EXPECT_EQ(topName(), "loginNavigation") << "the sign-in screen stays";
}

}  // namespace
}  // namespace halvio::test
