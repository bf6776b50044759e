#pragma once

#include <QDateTime>
#include <functional>
#include <optional>

#include "app/kit/screen.h"

class QDateTimeEdit;
class QRadioButton;
class QSpinBox;

namespace halvio::app {

// How a web link expires: after a number of downloads or at a date. Pushed
// from the web-link form; reports its choice when it goes away, whichever
// way it is left: (count, no date) or (-1, the date).
class WebLinkExpirationController : public kit::Screen {
  Q_OBJECT
 public:
  using Result = std::function<void(long long downloads, std::optional<QDateTime> date)>;

  // The form's current expiry: a date, or else a count (0 or less: 5).
  WebLinkExpirationController(long long downloads, std::optional<QDateTime> date, Result result,
                              QWidget* parent = nullptr);

  // The start of the day of date (of today for none), local time.
  static QDateTime dateWithoutTime(const std::optional<QDateTime>& date);

  QRadioButton* byDownloads() const { return m_byDownloads; }
  QRadioButton* byDate() const { return m_byDate; }
  QSpinBox* numberOfDownloads() const { return m_numberOfDownloads; }
  QDateTimeEdit* datePicker() const { return m_datePicker; }

 protected:
  void viewDidLoad() override;
  void viewWillDisappear() override;

 private:
  void expirationTypeChanged();

  long long m_downloads;
  std::optional<QDateTime> m_date;
  Result m_result;
  QRadioButton* m_byDownloads;
  QRadioButton* m_byDate;
  QSpinBox* m_numberOfDownloads;
  QDateTimeEdit* m_datePicker;
};

}  // namespace halvio::app
