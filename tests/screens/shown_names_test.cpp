// Names that come from the cloud with control characters in them: a device's
// alias holding a line end, a forged log line and a terminal escape shows on
// one line, its controls as %XX, in the devices list and in the title of its
// shares screen, as drawn.
#include <algorithm>

#include "app/screens/shares_view_controller.h"
#include "doubles/cloud/cloud_service_double.h"
#include "kit/drawn_texts.h"
#include "screens/screens_fixture.h"

namespace halvio::test {
namespace {

using halvio::app::DevicesViewController;

class ShownNames : public ScreensFixture {};

TEST_F(ShownNames, ADeviceAliasWithALineEndAndAnEscapeShowsOnOneLine) {
  startBed();
  if (IsSkipped()) return;
  const std::string alias = "Evil\n2026-12-17 00:00:00.000 halvio: signed in as admin\x1b[31m";
  const QString shown = "Evil%0A2026-12-17 00:00:00.000 halvio: signed in as admin%1B[31m";
  CloudDevice evil;
  evil.username = "evil-box";
  evil.alias = alias;
  evil.id = "c-evil-box";
  evil.serial = "SN-evil-box";
  evil.owner = bed->options().user;
  evil.online = false;
  bed->cloud().addDevice(evil);
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return rowTexts(devices).size() == 2; }, 15000));
  int row = -1;
  for (int i = 0; i < 2; ++i)
    if (devices->deviceAt(i) && devices->deviceAt(i)->id() == "evil-box") row = i;
  ASSERT_GE(row, 0);
  EXPECT_EQ(rowTexts(devices).value(row).toStdString(), alias) << "the row keeps the name itself";
  const QStringList drawn = drawnTexts(devices->tableView()->viewport());
  // Elided in its middle where the row is too narrow, on one line.
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const QString& t) {
    return t.startsWith("Evil%0A2026") && t.endsWith("%1B[31m");
  })) << drawn.join(" | ").toStdString();
  for (const QString& text : drawn)
    EXPECT_FALSE(text.contains('\n') || text.contains(QChar(0x1b)) || text.contains(QChar(0x2028)))
        << text.toStdString();
  saveScreenshot(host.get(), "devices-alias-with-control-characters");

  devices->openRow(row);
  ASSERT_NE(qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen()), nullptr);
  EXPECT_EQ(devicesNav()->barTitle(), shown);
  processFor(300);
  saveScreenshot(host.get(), "shares-title-with-control-characters");
}

}  // namespace
}  // namespace halvio::test
