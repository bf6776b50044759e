#pragma once

// What a widget draws as text: the widget (and its children) painted onto a
// device whose paint engine keeps every text item instead of pixels, so that
// a test can tell the words a user would read (an elided "…", a value cut
// short) without reading pixels.

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QList>
#include <QPainter>
#include <QStringList>
#include <QWidget>

namespace halvio::test {

class TextRecordingEngine : public QPaintEngine {
 public:
  TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    texts << item.text();
    positions << painter()->transform().map(at);
  }
  Type type() const override { return QPaintEngine::User; }
  QStringList texts;
  QList<QPointF> positions;  // each text's baseline start, in the device's coordinates
};

class TextRecordingDevice : public QPaintDevice {
 public:
  explicit TextRecordingDevice(QSize size) : m_size(size) {}
  QPaintEngine* paintEngine() const override { return &m_engine; }
  const QStringList& texts() const { return m_engine.texts; }
  const QList<QPointF>& positions() const { return m_engine.positions; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return m_size.width();
      case PdmHeight:
        return m_size.height();
      case PdmWidthMM:
        return m_size.width() * 254 / 960;
      case PdmHeightMM:
        return m_size.height() * 254 / 960;
      case PdmNumColors:
        return 0x7fffffff;
      case PdmDepth:
        return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return 0;
    }
  }

 private:
  QSize m_size;
  mutable TextRecordingEngine m_engine;
};

// A text drawn, and where its baseline starts.
struct DrawnText {
  QString text;
  QPointF at;
};

// The texts widget draws now, in painting order.
inline QStringList drawnTexts(QWidget* widget) {
  TextRecordingDevice device(widget->size());
  widget->render(&device);
  return device.texts();
}

// The texts widget draws now with where each starts.
inline QList<DrawnText> drawnTextsAt(QWidget* widget) {
  TextRecordingDevice device(widget->size());
  widget->render(&device);
  QList<DrawnText> out;
  for (int i = 0; i < device.texts().size(); ++i) out.append({device.texts()[i], device.positions()[i]});
  return out;
}

}  // namespace halvio::test
