#pragma once
// CPageWorker: the background job of a settings page. Work that must not hold up the window (a download, a mail
// session) runs on the worker's own thread; it may hand the page updates on the way (Post), and its end is
// delivered to the page on the user-interface thread. One job at a time: Start refuses while one runs.
//
// The page owns its worker as a member, and the worker is used from the page's thread, except Post and the stop
// signal, which are for the job. Destroying the worker raises the stop signal, which the job watches, and joins
// the thread; what the job posted and the page has not seen yet goes with the page.
//
// What the job hands over (its updates and its end) waits in the worker's own queue, under the worker's own lock,
// and a queued signal without arguments tells the page's thread to take the next one. So every hand-over is one a
// race detector can follow: Qt's event queue is locked inside Qt, where none is watching.
#include <QObject>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/WorkerSignal.h"

class CPageWorker : public QObject {
    Q_OBJECT

  public:
    explicit CPageWorker(QObject* page);
    ~CPageWorker() override;
    CPageWorker(const CPageWorker&) = delete;
    CPageWorker& operator=(const CPageWorker&) = delete;

    // From Start until `done` has run.
    bool IsBusy() const { return m_Thread.joinable(); }
    // Runs `job` on the worker thread, then `done` on the page's thread. False while a job runs.
    bool Start(std::function<void()> job, std::function<void()> done);
    // For the job: runs `update` on the page's thread, in the order posted and before `done`.
    void Post(std::function<void()> update);
    // Raised (as a pause) when the worker stops or goes; a job ends its work soon after. Lowered again by Start.
    const platform::WorkerSignal& StopSignal() const { return m_Stop; }
    // Raises the stop signal and waits for the job to end; its `done` is not run.
    void Stop();

  signals:
    // One for each delivery queued; connected, queued, to the page's thread.
    void Queued();

  private:
    // Queues `delivery` for the page's thread; any thread.
    void Queue(std::function<void()> delivery);
    // Runs the oldest delivery; the page's thread.
    void DeliverNext();

    std::thread m_Thread;
    platform::WorkerSignal m_Stop;
    unsigned m_Generation = 0;  // of the last job started; the page's thread only
    std::mutex m_QueueMutex;    // guards m_Queue; never held while a delivery runs
    std::deque<std::function<void()>> m_Queue;
};
