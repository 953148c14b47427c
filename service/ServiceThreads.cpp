// The service's worker threads as the service body sees them: started together and stopped together by the worker
// set (ServiceWorkers.h), which the service owns.
#include <malloc.h>

#include "foundation/Logging.h"
#include "service/ServiceWorkers.h"
#include "service/TarvikMVANEApp.h"
#include "service/TarvikMVANEService.h"

bool StartServiceThreads(CTarvikMVANEService* service) {
    return service->GetWorkers().Start();
}

void StopServiceThreads(CTarvikMVANEService* service, bool log) {
    service->GetWorkers().Stop();
    if (log) {
        CTarvikMVANEApp& app = service->GetApp();
        app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, app.m_ComputerName, LogLevel::Basic);
    }
}

int SendUpdateNoticeMail(const std::string&, const std::string&, int, const std::string&, const std::string&, int) {
    return 0;
}

void CompactProcessMemory() {
    ::malloc_trim(0);
}
