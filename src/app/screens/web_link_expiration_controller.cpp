/*
 * Lets the user limit a web link either by a number of downloads or by an expiry date. The
 * constructor keeps the values handed in, viewDidLoad puts them into the widgets, and
 * expirationTypeChanged shows the input that belongs to the chosen radio button. There is no
 * confirm step: the choice goes to the result callback when the screen is about to disappear.
 */
#include "app/screens/web_link_expiration_controller.h"

#include <QDateTimeEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/kit/strings.h"

namespace halvio::app {

WebLinkExpirationController::WebLinkExpirationController(long long downloads, std::optional<QDateTime> date,
                                                         Result result, QWidget* parent)
    : Screen(parent),
      m_downloads(downloads),
      m_date(std::move(date)),
      m_result(std::move(result)),
      m_byDownloads(new QRadioButton(kit::localized("NUMBER_OF_DOWNLOADS"), this)),
      m_byDate(new QRadioButton(kit::localized("EXPIRATION_DATE"), this)),
      m_numberOfDownloads(new QSpinBox(this)),
      m_datePicker(new QDateTimeEdit(this)) {
  setObjectName("webLinkExpirationScreen");
  setTitle(kit::localized("EXPIRATION"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_byDownloads);
  layout->addWidget(m_byDate);
  layout->addWidget(m_numberOfDownloads);
  layout->addWidget(m_datePicker);
  layout->addStretch(1);
  m_numberOfDownloads->setRange(0, 1000000);
  m_datePicker->setCalendarPopup(true);
  m_datePicker->setDisplayFormat("yyyy-MM-dd HH:mm:ss");
  // One connection is enough: the two radio buttons share a parent and exclude each other, so
  // switching either way toggles this one.
  connect(m_byDownloads, &QRadioButton::toggled, this, [this] { expirationTypeChanged(); });
}

QDateTime WebLinkExpirationController::dateWithoutTime(const std::optional<QDateTime>& date) {
  const QDate day = date ? date->date() : QDate::currentDate();
  return QDateTime(day, QTime(0, 0));
}

void WebLinkExpirationController::viewDidLoad() {
  (m_date ? m_byDate : m_byDownloads)->setChecked(true);
  // 20 downloads without a date show 20; a count of 0, or any count beside a date, shows 5.
  m_numberOfDownloads->setValue(m_downloads != 0 && !m_date ? static_cast<int>(m_downloads) : 5);
  // The earliest expiry is the last second of today; without a date handed
  // in, the last second of tomorrow.
  const QDateTime minimum = dateWithoutTime(std::nullopt).addSecs(86399);
  // Set before the value, so a date already past is raised to today 23:59:59.
  m_datePicker->setMinimumDateTime(minimum);
  m_datePicker->setDateTime(m_date ? *m_date : minimum.addSecs(86400));
  // Needed here: checking m_byDate leaves m_byDownloads unchecked as it was, so no toggled signal
  // comes.
  expirationTypeChanged();
}

void WebLinkExpirationController::expirationTypeChanged() {
  const bool byCount = m_byDownloads->isChecked();
  m_numberOfDownloads->setVisible(byCount);
  m_datePicker->setVisible(!byCount);
}

void WebLinkExpirationController::viewWillDisappear() {
  if (!m_result) return;
  // A count of -1 marks a choice by date.
  if (m_byDate->isChecked()) m_result(-1, m_datePicker->dateTime());
  else m_result(m_numberOfDownloads->value(), std::nullopt);
}

}  // namespace halvio::app
