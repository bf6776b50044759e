#include "app/services/background_tasks.h"

#include <QTimer>

namespace halvio::app {

BackgroundTasks::TaskId TimedBackgroundTasks::begin(std::function<void()> expired) {
  const TaskId id = m_next++;
  m_tasks[id] = std::move(expired);
  QTimer::singleShot(m_allowanceMs, this, [this, id] { expire(id); });
  return id;
}

void TimedBackgroundTasks::end(TaskId task) { m_tasks.erase(task); }

void TimedBackgroundTasks::expire(TaskId task) {
  auto it = m_tasks.find(task);
  if (it == m_tasks.end()) return;
  std::function<void()> handler = std::move(it->second);
  // The handler usually ends the task; it stays known while the handler
  // runs, and the grant is over afterwards in any case.
  if (handler) handler();
  m_tasks.erase(task);
}

}  // namespace halvio::app
