#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

namespace halvio::kit {

// The application's main queue: work posted from any thread runs on the GUI
// thread, in the order it was posted (FIFO), after the caller has returned;
// posting never waits for the work to run.
//
// A guarded post runs only while guard still exists (QPointer): work aimed at
// a screen that was closed meanwhile is dropped, never run on a dead object.
// Work that throws is logged and dropped; the queue goes on.
void postToMain(std::function<void()> work);
void postToMain(QObject* guard, std::function<void()> work);
// From a worker thread, guard with the weak link the GUI thread made: it is
// only copied here and tested on the GUI thread, so an object being destroyed
// meanwhile is never touched from the worker.
template <class T>
void postToMain(QPointer<T> guard, std::function<void()> work) {
  postToMain([guard = std::move(guard), work = std::move(work)] {
    if (guard) work();
  });
}
// The same, after delayMs milliseconds (a single-shot timer of the GUI thread).
void postToMainAfter(int delayMs, QObject* guard, std::function<void()> work);

// How often a weak link was made from a raw QObject pointer off the GUI
// thread (postToMain or postToMainAfter with a QObject* called there): each
// is a break of the rule above, logged; tests expect none.
int guardsMadeOffMainThread();

// Whether the calling thread is the GUI thread.
bool onMainThread();

}  // namespace halvio::kit
