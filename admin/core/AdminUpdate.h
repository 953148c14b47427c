#pragma once
// The work behind the update page: the search for updates, and their download and installation, on the program's
// one updater (CTarvikMvaneApp::Updater, the updater engine in its administration program's build: agent
// "mailvane", the service's update server and server folder, the stamp "V1"). The update server, the publisher's
// key and the certificate authorities are the service's settings (updater/AutoUpdate.h), read at each search.
//
// Threads: the page runs each of these on a worker thread, one at a time; while one runs it owns the updater and
// the inventory it is given. What the page shows comes back through the CUpdateProgress it is given (called on the
// worker thread) and through the result. A raised stop flag ends transfers at once and keeps an installation from
// going on to its next entry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WorkerSignal.h"
#include "updater/Updater.h"

class CLogging;
class CWorkerLog;

inline constexpr const char* kAdminUpdateAgent = "mailvane";

// Where a run reports what the page shows; called on the worker thread.
class CUpdateProgress {
  public:
    virtual ~CUpdateProgress() = default;
    // The list is to show only this line.
    virtual void ShowStatusLine(const std::string& line) = 0;
    // The progress of the current download.
    virtual void ShowDownload(const UpdateProgressTexts& texts) = 0;
};

// What a run needs of the program, taken on the user-interface thread.
struct UpdateRunContext {
    std::string ProgramFolder;  // ending in '/'
    CLogging* Log = nullptr;
    std::shared_ptr<CWorkerLog> LogOwner;          // what Log points into, when the run has a log writer of its own
    const platform::WorkerSignal* Stop = nullptr;  // raised, the run ends soon after; may be null
};

enum class UpdateSearchOutcome {
    UpdatesFound,
    NothingNew,      // the list was read and every listed file is current
    NoServer,        // no update server is configured
    ConnectFailed,   // the client could not be opened or connected
    ListNotFetched,  // the list did not arrive (the reason says why)
    ListRefused,     // the list arrived without a good signature (the reason says why)
    Stopped,
    Failed,  // an error was thrown (the reason holds its text)
};

struct UpdateSearchResult {
    UpdateSearchOutcome Outcome = UpdateSearchOutcome::NothingNew;
    // What the list shows afterwards, top line first: the updates found, the last of the update list on top, as
    // "<file name> Version <version>"; otherwise the one line that says what happened.
    std::vector<std::string> Lines;
    std::string Reason;
};

// Takes stock of the installed files, reads the settings, connects and fetches the update list. With updates found
// the connection stays open for DownloadAndInstallUpdates; otherwise it is closed and the check finished (the "V1"
// stamp, the local list removed).
UpdateSearchResult SearchForUpdates(CUpdater& updater, std::vector<tagINFOVERSION>& inventory,
                                    const UpdateRunContext& run, CUpdateProgress& progress);

struct UpdateInstallResult {
    bool Completed = false;  // every marked update was downloaded and installed
    bool Stopped = false;
};
// With `updatesFound`: downloads and installs what the last search marked, leaves the "V1" stamp and closes the
// connection. In every case it then empties the local update folder (nothing waits in it: an installation takes
// effect at once) and finishes the check.
UpdateInstallResult DownloadAndInstallUpdates(CUpdater& updater, const UpdateRunContext& run, CUpdateProgress& progress,
                                              bool updatesFound = true);

// The administration program's installed files, in inventory order: the names the update server uses for the
// program's files, then the binaries of this system.
const std::vector<std::string>& AdminInventoryFiles();
// Empties the inventory and records each installed file of the program folder that exists.
void CollectLocalFileVersions(const std::string& programFolder, std::vector<tagINFOVERSION>& inventory);
// The update downloads' progress function: the user value is the run's CUpdateProgress (nothing happens without
// one); it never stops a download (the stop flag does).
int AdminUpdateProgressCallback(unsigned received, unsigned total, const char* server, const char* object,
                                uintptr_t user);
// "<file name> Version <version>".
std::string UpdateListLine(const tagINFOVERSION& entry);
