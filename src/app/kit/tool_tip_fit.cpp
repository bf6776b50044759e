#include "app/kit/tool_tip_fit.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <algorithm>

#include "app/kit/text_fit.h"

namespace halvio::kit {
namespace {

class ToolTipFit : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The toolkit's tip is a QLabel of that class, sized for its text and
    // then placed (a tip shown again is the same label, sized and placed
    // anew): fitted after each of these, and as it is shown.
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Resize || type == QEvent::Move) && !m_fitting &&
        watched->inherits("QTipLabel")) {
      m_fitting = true;  // its own resize and move come back here
      fit(static_cast<QLabel*>(watched));
      m_fitting = false;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool m_fitting = false;

  static void fit(QLabel* tip) {
    const QScreen* screen = tip->screen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    if (tip->width() > room.width()) {
      // Rich text (a name with markup in it) already has its places to
      // break made where it was converted; plain text gets them here.
      if (tip->textFormat() != Qt::RichText && !Qt::mightBeRichText(tip->text()))
        tip->setText(wrappableText(tip->text()));
      tip->setWordWrap(true);
      tip->resize(tip->sizeHint().boundedTo(QSize(room.width(), QWIDGETSIZE_MAX)));
      // The toolkit placed it for its old width (at the screen's left edge):
      // beside the pointer again, as a tip that fitted.
      tip->move(QCursor::pos().x() + 2, tip->y());
    }
    // Inside the screen, as near to where the toolkit put it as fits.
    const int x = std::clamp(tip->x(), room.left(), std::max(room.left(), room.right() + 1 - tip->width()));
    const int y = std::clamp(tip->y(), room.top(), std::max(room.top(), room.bottom() + 1 - tip->height()));
    if (x != tip->x() || y != tip->y()) tip->move(x, y);
  }
};

}  // namespace

void keepToolTipsOnScreen() {
  static QPointer<QObject> installed;  // goes with the application
  if (installed || !qApp) return;
  installed = new ToolTipFit(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace halvio::kit
