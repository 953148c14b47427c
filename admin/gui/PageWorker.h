#pragma once
// CPageWorker: the background job of a settings page. Work that must not hold up the window (a download, a mail
// session) runs on the worker's own thread; it may hand the page updates on the way (Post), and its end is
// delivered to the page on the user-interface thread. One job at a time: Start refuses while one runs.
//
// The page owns its worker as a member, and the worker is used from the page's thread, except Post and the stop
// flag, which are for the job. Destroying the worker raises the stop flag, which the job watches, and joins the
// thread; what the job posted and the page has not seen yet goes with the page.
#include <QObject>
#include <atomic>
#include <functional>
#include <thread>

class CPageWorker {
  public:
    explicit CPageWorker(QObject* page);
    ~CPageWorker();
    CPageWorker(const CPageWorker&) = delete;
    CPageWorker& operator=(const CPageWorker&) = delete;

    // From Start until `done` has run.
    bool IsBusy() const { return m_Thread.joinable(); }
    // Runs `job` on the worker thread, then `done` on the page's thread. False while a job runs.
    bool Start(std::function<void()> job, std::function<void()> done);
    // For the job: runs `update` on the page's thread, in the order posted and before `done`.
    void Post(std::function<void()> update);
    // Raised when the worker goes; a job ends its work soon after.
    const std::atomic<int>& StopFlag() const { return m_Stop; }
    // Raises the stop flag and waits for the job to end; its `done` is not run.
    void Stop();

  private:
    QObject* m_Page;
    std::thread m_Thread;
    std::atomic<int> m_Stop{0};
    unsigned m_Generation = 0;  // of the last job started; the page's thread only
};
