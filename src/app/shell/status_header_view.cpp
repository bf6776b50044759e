#include "app/shell/status_header_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>

#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"

namespace halvio::app {

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent), m_timer(new QTimer(this)) {
  m_timer->setInterval(80);
  connect(m_timer, &QTimer::timeout, this, [this] {
    m_step = (m_step + 1) % 12;
    update();
  });
  QWidget::hide();
}

void ActivityIndicator::startAnimating() {
  m_timer->start();
  QWidget::show();
}

void ActivityIndicator::stopAnimating() {
  m_timer->stop();
  QWidget::hide();
}

bool ActivityIndicator::isAnimating() const { return m_timer->isActive(); }

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const double r = std::min(width(), height()) / 2.0;
  for (int i = 0; i < 12; ++i) {
    QColor c(110, 110, 110);
    c.setAlphaF(0.15 + 0.85 * ((i - m_step + 12) % 12) / 11.0);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.95));
    p.rotate(30);
  }
}

StatusTableView::StatusTableView(QWidget* parent) : QListView(parent), m_animation(new QVariantAnimation(this)) {
  // Rows are as wide as the list: nothing ever scrolls out of reach sideways.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    m_inset = v.toInt();
    applyMargins();
  });
}

void StatusTableView::setTopInset(int inset, int ms) {
  m_animation->stop();
  if (ms <= 0 || !isVisible()) {
    m_inset = inset;
    applyMargins();
    return;
  }
  m_animation->setDuration(ms);
  m_animation->setStartValue(m_inset);
  m_animation->setEndValue(inset);
  m_animation->start();
}

int StatusTableView::contentOffsetY() const {
  return m_dragging && m_pull > m_inset ? -m_pull : -m_inset - verticalScrollBar()->value();
}

void StatusTableView::setReservedTop(int height) {
  m_reserved = std::max(0, height);
  // The kept room looks like the list it belongs to, not like a bar.
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Base));
  setPalette(palette);
  setAutoFillBackground(true);
  applyMargins();
}

void StatusTableView::applyMargins() {
  setViewportMargins(0, std::max({m_reserved, m_inset, m_dragging ? m_pull : 0}), 0, 0);
  emit layoutChanged();
}

void StatusTableView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  emit layoutChanged();
}

void StatusTableView::setModel(QAbstractItemModel* model) {
  QListView::setModel(model);
  // A new snapshot of rows loses the current one: the keyboard keeps its
  // place (the same row, or the last when the list got shorter); with the
  // focus here and no place yet, the first row becomes current.
  if (!model) return;
  connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_rowBeforeReset = currentIndex().row(); });
  connect(model, &QAbstractItemModel::modelReset, this, [this] {
    const int rows = this->model()->rowCount();
    if (m_rowBeforeReset >= 0 && rows > 0)
      selectionModel()->setCurrentIndex(this->model()->index(std::min(m_rowBeforeReset, rows - 1), 0),
                                        QItemSelectionModel::NoUpdate);
    m_rowBeforeReset = -1;
    if (hasFocus()) ensureCurrentRow();
  });
}

void StatusTableView::ensureCurrentRow() {
  if (!model() || currentIndex().isValid()) return;
  for (int row = 0; row < model()->rowCount(); ++row) {
    const QModelIndex index = model()->index(row, 0);
    if (index.flags() & Qt::ItemIsEnabled) {
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
      return;
    }
  }
}

void StatusTableView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  ensureCurrentRow();
}

void StatusTableView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    const QModelIndex index = currentIndex();
    if (index.isValid() && (index.flags() & Qt::ItemIsEnabled)) emit returnPressed(index);
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void StatusTableView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && verticalScrollBar()->value() == 0) {
    m_dragging = true;
    m_pull = 0;
    m_pressY = static_cast<int>(event->position().y());
  }
  QListView::mousePressEvent(event);
}

void StatusTableView::mouseMoveEvent(QMouseEvent* event) {
  if (m_dragging) {
    m_pull = std::max(0, static_cast<int>(event->position().y()) - m_pressY);
    applyMargins();
  }
  QListView::mouseMoveEvent(event);
}

void StatusTableView::mouseReleaseEvent(QMouseEvent* event) {
  QListView::mouseReleaseEvent(event);
  if (!m_dragging || event->button() != Qt::LeftButton) return;
  const int offset = contentOffsetY();
  m_dragging = false;
  m_pull = 0;
  applyMargins();
  emit dragEnded(offset);
}

namespace {

// The text in at most maxLines lines of width pixels, each of its own lines
// (between '\n') broken between words (inside a word only when it is wider
// than a line); what does not fit ends the last line with an ellipsis.
QString inLines(const QFont& font, const QString& text, int width, int maxLines) {
  QStringList lines;
  const QStringList paragraphs = text.split('\n');
  for (qsizetype p = 0; p < paragraphs.size() && lines.size() < maxLines; ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      if (lines.size() == maxLines - 1) {
        // The last line there is room for: the rest of the text on it.
        QString rest = paragraph.mid(line.textStart()).trimmed();
        for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += ' ' + paragraphs[q].trimmed();
        lines << kit::fittedText(QFontMetrics(font), rest, Qt::ElideRight, width);
        break;
      }
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  return lines.join('\n');
}

}  // namespace

StatusHeaderView::StatusHeaderView(StatusTableView* table)
    : QWidget(table), m_table(table), m_label(new QLabel(this)), m_activity(new ActivityIndicator(this)),
      m_hideTimer(new QTimer(this)) {
  setObjectName("statusHeader");
  m_label->setObjectName("statusLabel");
  m_label->setAlignment(Qt::AlignCenter);
  m_label->setTextFormat(Qt::PlainText);
  QFont font = m_label->font();
  font.setBold(true);
  font.setPixelSize(13);
  m_label->setFont(font);
  m_label->setStyleSheet("color: rgb(87, 108, 137); background: transparent;");
  m_hideTimer->setSingleShot(true);
  connect(m_hideTimer, &QTimer::timeout, this, [this] { hide(m_table); });
  connect(table, &StatusTableView::layoutChanged, this, &StatusHeaderView::layoutInside);
  connect(table, &StatusTableView::dragEnded, this, [this](int offset) { scrollViewDidEndDragging(m_table, offset); });
  table->setReservedTop(m_room);
  layoutInside();
  QWidget::show();
}

void StatusHeaderView::layoutInside() {
  if (!m_table) return;
  // The text, centred between margins that keep the indicator free, breaks
  // into as many lines as it takes (a device's whole cause is read at the
  // window's narrowest) and ends with "…" only beyond kMaxLines (the tool
  // tip has it whole). The room above the rows grows with it; it changes
  // only with the text, never as the header comes or goes.
  const int margin = kTextMargin;
  const int textWidth = std::max(1, m_table->width() - 2 * margin);
  const QString shown = inLines(m_label->font(), m_text, textWidth, kMaxLines);
  const int lines = static_cast<int>(shown.count('\n')) + 1;
  // As high as the label draws its lines (a little more than the font's
  // line spacing each, its last line's descent included).
  m_label->setText(shown);
  const int textHeight = std::max(lines * QFontMetrics(m_label->font()).lineSpacing(), m_label->sizeHint().height());
  const int room = std::max(kShownInset, textHeight + 8);
  if (room != m_room) {
    m_room = room;
    if (m_table->topInset() > 0) m_table->setTopInset(m_room, 0);
    m_table->setReservedTop(m_room);  // lays the header out again, at its new height
    return;
  }
  // Sits above the rows, its bottom edge where the content starts when it is
  // shown; hidden, it slides up out of the room kept for it.
  const int h = m_table->height();
  const int hiddenBy = std::max(0, m_table->reservedTop() - m_table->topInset());
  const int bottom = m_table->viewport()->geometry().top() - hiddenBy;
  setGeometry(0, bottom - h, m_table->width(), h);
  if (lines == 1) {
    m_label->setGeometry(margin, h - 28, textWidth, 20);
  } else {
    m_label->setGeometry(margin, h - m_room + (m_room - textHeight) / 2, textWidth, textHeight);
  }
  m_label->setToolTip(shown == m_text ? QString() : kit::plainToolTip(m_text));
  m_activity->setGeometry(25, h - m_room + (m_room - 20) / 2 + 2, 20, 20);
  raise();
}

bool StatusHeaderView::refreshing() const { return m_activity->isAnimating(); }

bool StatusHeaderView::hasPendingHide() const { return m_hideTimer->isActive(); }

void StatusHeaderView::cancelPending() { m_hideTimer->stop(); }

void StatusHeaderView::setStatusText(const QString& text, bool showProgress, bool stays) {
  m_text = text;
  m_stays = stays && !text.isEmpty();
  layoutInside();
  if (showProgress || m_stays) {
    if (showProgress)
      m_activity->startAnimating();
    else
      m_activity->stopAnimating();
    show(m_table, false);
  } else {
    m_activity->stopAnimating();
    autoHide(m_table);
  }
  if (text.isNull()) hide(m_table);
  emit statusSet(text, showProgress);
}

void StatusHeaderView::updateStatus() { setStatusText(m_text, m_activity->isAnimating(), m_stays); }

bool StatusHeaderView::pull() {
  if (!m_action) return false;
  m_action();
  if (!m_text.isNull()) show(m_table, !m_activity->isAnimating() && !m_stays);
  return true;
}

void StatusHeaderView::show(StatusTableView* table, bool autoHideAfter) {
  if (m_text.isNull() || !table) return;
  table->setTopInset(m_room, kShowMs);
  cancelPending();
  if (autoHideAfter) autoHide(table);
}

void StatusHeaderView::hide(StatusTableView* table) {
  cancelPending();
  if (table) table->setTopInset(0, kHideMs);
}

void StatusHeaderView::autoHide(StatusTableView* table) {
  cancelPending();
  if (table) m_hideTimer->start(m_autoHideMs);
}

void StatusHeaderView::scrollViewDidEndDragging(StatusTableView* table, int offset) {
  if (m_action && offset <= kPullToFire) m_action();
  if (!m_text.isNull() && (offset <= -m_room || m_stays))
    show(table, !m_activity->isAnimating() && !m_stays);
  else
    hide(table);
}

}  // namespace halvio::app
