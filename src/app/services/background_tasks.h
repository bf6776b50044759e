#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>

namespace halvio::app {

// Time the platform grants to finish work in the background. A task is begun
// with an expiration handler that runs when the granted time is over and the
// task has not been ended. Identifiers are never reused; kInvalidTask is no
// task. GUI thread only; handlers run on the GUI thread.
class BackgroundTasks {
 public:
  using TaskId = std::uint64_t;
  static constexpr TaskId kInvalidTask = 0;

  virtual ~BackgroundTasks() = default;
  virtual TaskId begin(std::function<void()> expired) = 0;
  // Ending an unknown or ended task does nothing.
  virtual void end(TaskId task) = 0;
  virtual bool running(TaskId task) const = 0;
};

// On the desktop nothing suspends the process, but the grant still ends: a
// task expires after allowance (10 minutes by default), so that work begun
// in the background cannot keep it alive for ever.
class TimedBackgroundTasks : public QObject, public BackgroundTasks {
  Q_OBJECT
 public:
  explicit TimedBackgroundTasks(int allowanceMs = 600000, QObject* parent = nullptr)
      : QObject(parent), m_allowanceMs(allowanceMs) {}

  TaskId begin(std::function<void()> expired) override;
  void end(TaskId task) override;
  bool running(TaskId task) const override { return m_tasks.count(task) != 0; }
  std::size_t count() const { return m_tasks.size(); }
  // Expires a running task now, as the allowance running out would (tests).
  void expire(TaskId task);

 private:
  int m_allowanceMs;
  TaskId m_next = 1;
  std::map<TaskId, std::function<void()>> m_tasks;
};

// The looping silent player that keeps a phone application running in the
// background. A desktop process is never suspended, so it plays nothing: it
// only records whether it would play.
class KeepAlivePlayer {
 public:
  void play() { m_playing = true; }
  void pause() { m_playing = false; }
  bool playing() const { return m_playing; }

 private:
  bool m_playing = false;
};

}  // namespace halvio::app
