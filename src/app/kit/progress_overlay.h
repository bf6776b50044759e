#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace halvio::kit {

// A dimmed layer over a widget with a line of text and a progress bar (busy
// when no fraction is given) that keeps the covered widget from input while
// shown. It follows the size of the widget it covers.
class ProgressOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressOverlay(QWidget* covered);

  void showBusy(const QString& text);
  // fraction in [0, 1].
  void showProgress(const QString& text, double fraction);
  QString text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  class WrappingLabel* m_label;
  QProgressBar* m_bar;
};

}  // namespace halvio::kit
