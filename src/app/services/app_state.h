#pragma once

#include <QObject>

namespace halvio::app {

// The application's state as the phone reports it: active (in front, taking
// input), inactive (shown but not in front) or in the background (not seen).
enum class AppState { Active, Inactive, Background };

// Where the state comes from and its changes. GUI thread only.
class AppStateSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual AppState state() const = 0;
 signals:
  void changed(halvio::app::AppState state);
};

// The state of a desktop application from its main window: minimised or
// hidden is the background; shown and holding the focus is active; shown
// without focus is inactive.
class WindowAppStateSource : public AppStateSource {
  Q_OBJECT
 public:
  explicit WindowAppStateSource(QObject* parent = nullptr);
  // The window whose state counts (none: the application's state alone).
  void setWindow(QWidget* window);
  AppState state() const override { return m_state; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();
  QWidget* m_window = nullptr;
  AppState m_state = AppState::Inactive;
};

// A state set by hand, for tests.
class ManualAppStateSource : public AppStateSource {
  Q_OBJECT
 public:
  using AppStateSource::AppStateSource;
  AppState state() const override { return m_state; }
  void set(AppState state) {
    if (state == m_state) return;
    m_state = state;
    emit changed(state);
  }

 private:
  AppState m_state = AppState::Active;
};

}  // namespace halvio::app
