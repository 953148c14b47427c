// The page worker's thread asks the exception reporter for an alternate signal stack before it runs its job, as
// every thread the program starts itself does, so that a stack overflow in a page's job is reported too. With the
// stand-in reporter, which counts who asked.
#include <dlfcn.h>
#include <unistd.h>
#include <QObject>
#include <QTest>
#include <atomic>
#include <string>

#include "admin/core/ErrorReporterBinding.h"
#include "admin/gui/PageWorker.h"

class PageWorkerTest : public QObject {
    Q_OBJECT

  private slots:
    void theJobsThreadAskedForItsAlternateStack() {
        admin::CErrorReporterBinding binding;
        std::string error;
        QVERIFY2(binding.Load(TARVIK_FAKE_REPORTER_DIR, error), error.c_str());
        const std::string path = std::string(TARVIK_FAKE_REPORTER_DIR) + admin::CErrorReporterBinding::kFileName;
        void* fake = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(fake);
        auto counted = reinterpret_cast<int (*)(int*)>(dlsym(fake, "FakeReporterThreadStackCalls"));
        QVERIFY(counted);

        QObject page;
        CPageWorker worker(&page);
        int jobThread = 0;
        int calls = 0;
        int lastThread = 0;
        QVERIFY(worker.Start(
            [&] {
                jobThread = static_cast<int>(::gettid());
                calls = counted(&lastThread);
            },
            {}));
        worker.Stop();
        QCOMPARE(calls, 1);
        QCOMPARE(lastThread, jobThread);
        QVERIFY(jobThread != static_cast<int>(::gettid()));
        dlclose(fake);
    }
};

QTEST_MAIN(PageWorkerTest)
#include "PageWorkerTest.moc"
