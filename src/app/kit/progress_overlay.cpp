/*
 * Lays a half-transparent layer with a centred label and bar over one widget, which is also its
 * parent. showBusy and showProgress both refit the layer, raise it and show it, and the event
 * filter refits it whenever the covered widget is resized. It starts hidden, and hiding it again
 * is left to the caller.
 */
#include "app/kit/text_fit.h"
#include "app/kit/progress_overlay.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>
#include <cmath>

namespace halvio::kit {

ProgressOverlay::ProgressOverlay(QWidget* covered)
    : QWidget(covered), m_label(new WrappingLabel(this)), m_bar(new QProgressBar(this)) {
  setObjectName("progressOverlay");
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  m_label->setAlignment(Qt::AlignCenter);
  m_label->setTextFormat(Qt::PlainText);
  m_label->setStyleSheet("color: white; font-weight: bold;");
  layout->addWidget(m_label);
  m_bar->setTextVisible(false);
  m_bar->setMaximumWidth(240);
  layout->addWidget(m_bar, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  covered->installEventFilter(this);
  setGeometry(covered->rect());
  hide();
}

void ProgressOverlay::showBusy(const QString& text) {
  m_label->setText(text);
  // A range from 0 to 0 makes QProgressBar show a busy indicator instead of a value.
  m_bar->setRange(0, 0);
  setGeometry(parentWidget()->rect());
  raise();
  show();
}

void ProgressOverlay::showProgress(const QString& text, double fraction) {
  m_label->setText(text);
  m_bar->setRange(0, 1000);
  // NaN, as from 0.0/0.0, becomes 0; 1.7 is held at 1.0 and sets 1000, and 0.256 sets 256.
  const double clamped = std::isnan(fraction) ? 0 : std::min(1.0, std::max(0.0, fraction));
  m_bar->setValue(static_cast<int>(std::lround(clamped * 1000)));
  setGeometry(parentWidget()->rect());
  raise();
  show();
}

QString ProgressOverlay::text() const { return m_label->wholeText(); }

bool ProgressOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  // False lets the covered widget handle its own events as usual.
  return false;
}

void ProgressOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 140));
}

}  // namespace halvio::kit
