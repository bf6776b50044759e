#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <vector>

#include "app/shell/table_with_status_view_controller.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace halvio::app {

// A list of texts to pick one from, under a title, the initial row
// selected; picking a row (click or Enter) reports its index and closes the
// picker. Window-modal, non-blocking; deleted once closed.
class StringPicker : public QDialog {
  Q_OBJECT
 public:
  StringPicker(QWidget* parent, const QString& title, const QStringList& rows, int initial,
               std::function<void(int index)> picked);
  QListWidget* list() const { return m_list; }
  void pick(int index);

 private:
  QListWidget* m_list;
  std::function<void(int)> m_picked;
};

// The settings tab: the signed-in user's name, the file cache's size limit
// (a picker of seven sizes), emptying the cache, whether photo backup is on
// (the row opens the backup settings), the sign-out button and the
// application's name and version. The status header follows the sign-in.
class SettingsViewController : public TableWithStatusViewController {
  Q_OBJECT
 public:
  // The cache limits offered, in MB, in the picker's order.
  static const std::vector<long long>& cacheSizes();
  // The picker's sizes while the limit is current: the seven, and current in
  // its place among them when it is none of them.
  static std::vector<long long> pickerSizes(long long current);
  // The rows of the list.
  enum Row { kUserRow = 0, kCacheSizeRow, kClearCacheRow, kPhotoBackupRow };

  explicit SettingsViewController(QWidget* parent = nullptr);

  // The footer: the template (two "%@": name and short version) with
  // " (%@)" appended for the build, each "%@" replaced in turn.
  static QString versionText(const QString& templ, const QString& name, const QString& shortVersion,
                             const QString& build);

  void modelStateChanged(int state);
  void logout();
  void showPicker();
  void selectRow(int row);
  // "Empty the cache": asks first (saying how much the cache holds), then
  // says how much it freed.
  void askToClearCache();
  // A cache limit as shown: "1000 MB".
  static QString megabytesText(long long megabytes);
  QDialog* question() const { return m_question; }

  QPushButton* logoutButton() const { return m_logoutButton; }
  QString footerText() const;
  QString cacheSizeValue() const;
  QString userNameValue() const;
  QString photoUploadValue() const;
  // The note under the list while the settings file's cache size was not
  // understood; empty when none is shown.
  QString cacheSizeNote() const;
  StringPicker* picker() const { return m_picker; }

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;

 private:
  void reloadRows();
  void showCacheSizeNote();

  boost::signals2::scoped_connection m_cnModelStateChanged;
  QString m_userName;
  QString m_cacheSizeValue;
  QString m_photoUploadValue;
  QPushButton* m_logoutButton;
  QLabel* m_footer;
  QLabel* m_cacheSizeNote;
  QPointer<StringPicker> m_picker;
  QPointer<QDialog> m_question;
};

}  // namespace halvio::app
