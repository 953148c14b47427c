#include "admin/gui/PageWorker.h"

#include "admin/core/ErrorReporterBinding.h"
#include "platform/DebugOutput.h"

CPageWorker::CPageWorker(QObject* page) {
    // The page is the connection's context: deliveries run on its thread, and only while it exists (Qt drops what
    // was queued for an object that is gone).
    connect(
        this, &CPageWorker::Queued, page, [this] { DeliverNext(); }, Qt::QueuedConnection);
}

CPageWorker::~CPageWorker() {
    Stop();
}

bool CPageWorker::Start(std::function<void()> job, std::function<void()> done) {
    if (m_Thread.joinable())
        return false;
    m_Stop.Resume();
    const unsigned generation = ++m_Generation;
    m_Thread = std::thread([this, generation, job = std::move(job), done = std::move(done)]() mutable {
        admin::CErrorReporterBinding::PrepareThisThread();
        try {
            job();
        } catch (const std::exception& error) {
            // A job says its failures through its result; this is only a last line of defence.
            platform::DebugOutput(std::string("page job ended with an error: ") + error.what());
        }
        Queue([this, generation, done = std::move(done)] {
            // A job that was stopped and waited for already has had its end.
            if (generation != m_Generation || !m_Thread.joinable())
                return;
            m_Thread.join();
            if (done)
                done();
        });
    });
    return true;
}

void CPageWorker::Post(std::function<void()> update) {
    Queue(std::move(update));
}

void CPageWorker::Stop() {
    m_Stop.Pause();
    if (m_Thread.joinable())
        m_Thread.join();
}

void CPageWorker::Queue(std::function<void()> delivery) {
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        m_Queue.push_back(std::move(delivery));
    }
    emit Queued();
}

void CPageWorker::DeliverNext() {
    std::function<void()> delivery;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_Queue.empty())
            return;
        delivery = std::move(m_Queue.front());
        m_Queue.pop_front();
    }
    delivery();
}
