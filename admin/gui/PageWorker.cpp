#include "admin/gui/PageWorker.h"

#include <QMetaObject>

#include "platform/DebugOutput.h"

CPageWorker::CPageWorker(QObject* page) : m_Page(page) {}

CPageWorker::~CPageWorker() {
    Stop();
}

bool CPageWorker::Start(std::function<void()> job, std::function<void()> done) {
    if (m_Thread.joinable())
        return false;
    m_Stop.Resume();
    const unsigned generation = ++m_Generation;
    m_Thread = std::thread([this, generation, job = std::move(job), done = std::move(done)]() mutable {
        try {
            job();
        } catch (const std::exception& error) {
            // A job says its failures through its result; this is only a last line of defence.
            platform::DebugOutput(std::string("page job ended with an error: ") + error.what());
        }
        // Delivered to the page only while it exists: Qt drops what was posted to an object that is gone.
        QMetaObject::invokeMethod(
            m_Page,
            [this, generation, done = std::move(done)] {
                // A job that was stopped and waited for already has had its end.
                if (generation != m_Generation || !m_Thread.joinable())
                    return;
                m_Thread.join();
                if (done)
                    done();
            },
            Qt::QueuedConnection);
    });
    return true;
}

void CPageWorker::Post(std::function<void()> update) {
    QMetaObject::invokeMethod(m_Page, std::move(update), Qt::QueuedConnection);
}

void CPageWorker::Stop() {
    m_Stop.Pause();
    if (m_Thread.joinable())
        m_Thread.join();
}
