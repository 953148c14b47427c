/*
 * Runs the update page's work on the program's updater. SearchForUpdates takes stock of the
 * installed files, reads the service's update settings, builds the updater's context from the run,
 * connects and maps the updater's list result to an outcome and the lines to show.
 * DownloadAndInstallUpdates reuses the key files that context kept, downloads and installs, then
 * empties the local update folder and finishes the check. Both end with EndRun, so the updater
 * keeps the key files but drops the run's log and stop flag. Download progress reaches the page
 * through AdminUpdateProgressCallback, whose user value is the run's CUpdateProgress.
 */
#include "admin/core/AdminUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "admin/core/StringTable.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"
#include "updater/AutoUpdate.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace {

// The updater as this run is to use it; `keys` carries the trusted key and certificate authorities.
UpdaterContext RunContext(const UpdateRunContext& run, const UpdaterContext& keys) {
    UpdaterContext context;
    context.ProgramFolder = run.ProgramFolder;
    context.Log = run.Log;
    // Only the key file and the certificate authorities come from `keys`; every other field is
    // taken from the run or fixed here, so nothing of an earlier run's context carries over.
    context.PublicKeyFile = keys.PublicKeyFile;
    context.CAFile = keys.CAFile;
    context.Signal = run.Stop;
    context.Build = UpdaterBuild::Admin;
    context.Progress = AdminUpdateProgressCallback;
    return context;
}

// The updater keeps no pointer into a run that has ended.
void EndRun(CUpdater& updater) {
    UpdaterContext context = updater.Context();
    // Log and Signal point into the UpdateRunContext, whose log owner and stop flag may be gone
    // once the run returns; the key files stay for DownloadAndInstallUpdates.
    context.Log = nullptr;
    context.Signal = nullptr;
    updater.SetContext(std::move(context));
}

// A client's error text ends in a line break; a line of the list does not.
std::string WithoutLineEnds(std::string text) {
    // Any mix of trailing breaks goes, e.g. "timed out\r\n" becomes "timed out".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

bool Stopped(const UpdateRunContext& run) {
    return run.Stop && run.Stop->IsRaised();
}

// Removes every file of the local update folder (never following a link), then the folder when it is empty, and
// writes the update stamp: the one end of every download and install run, whatever became of it.
void EmptyLocalFolder(CUpdater& updater) {
    std::string folder = updater.LocalFolder();
    // A local folder that is a link fails to open here, so nothing in it is removed; the stamp is
    // still written below.
    platform::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    platform::FolderStream dir(fd);
    if (dir) {
        // All names are read first so that no entry is removed while the folder is still being
        // read.
        std::vector<std::string> names;
        while (const dirent* entry = dir.Next())
            names.emplace_back(entry->d_name);
        for (const std::string& name : names) {
            struct stat info;
            // Subfolders, and entries whose fstatat fails, are left in place.
            if (::fstatat(dir.Fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
                ::unlinkat(dir.Fd(), name.c_str(), 0);
        }
    }
    // Runs whether or not the folder could be opened.
    updater.FinishUpdate();
}

}  // namespace

const std::vector<std::string>& AdminInventoryFiles() {
    static const std::vector<std::string> files = {"tarvikmailvane.exe", "MailvaneAdmin.exe", "tarvikmailvane.dll",
                                                   "TarvikMailvane", "MailvaneAdmin"};
    return files;
}

void CollectLocalFileVersions(const std::string& programFolder, std::vector<tagINFOVERSION>& inventory) {
    inventory.clear();
    for (const std::string& name : AdminInventoryFiles()) {
        // Files that are missing are skipped, so the inventory keeps the order of
        // AdminInventoryFiles and may end up empty.
        if (CUtility::FileExists(programFolder + name))
            inventory.push_back(MakeInventoryRecord(programFolder, name));
    }
}

int AdminUpdateProgressCallback(unsigned received, unsigned total, const char*, const char* object, uintptr_t user) {
    // A user value of 0 casts to null, so nothing is shown; the return value is always 0.
    if (auto* progress = reinterpret_cast<CUpdateProgress*>(user))
        progress->ShowDownload(MakeUpdateProgressTexts(received, total, object));
    return 0;
}

std::string UpdateListLine(const tagINFOVERSION& entry) {
    return entry.m_FileName + " Version " + entry.m_Version;
}

UpdateSearchResult SearchForUpdates(CUpdater& updater, std::vector<tagINFOVERSION>& inventory,
                                    const UpdateRunContext& run, CUpdateProgress& progress) {
    UpdateSearchResult result;
    auto Only = [&result](const std::string& line, UpdateSearchOutcome outcome) {
        // Replaces the outcome and every line collected so far with this one line.
        result.Outcome = outcome;
        result.Lines = {line};
    };
    try {
        CollectLocalFileVersions(run.ProgramFolder, inventory);
        AutoUpdateContext settings;
        ReadUpdateSettings(settings);
        UpdateServerAddress server;
        // A server text that is set but cannot be parsed counts as no server.
        if (settings.UpdateServer.empty() || !ParseUpdateServer(settings.UpdateServer, server)) {
            Only(LoadText(StringId::UpdateNoServer), UpdateSearchOutcome::NoServer);
            return result;
        }
        progress.ShowStatusLine(LoadText(StringId::UpdateConnecting) + server.Host);

        // The context is set before the client opens, so the log, stop flag and progress already
        // apply to the connect.
        updater.SetContext(RunContext(run, settings.Updater));
        CInternet& internet = updater.Internet();
        internet.SetSecure(server.Secure);
        internet.SetPort(server.Port);
        if (!internet.Open(kAdminUpdateAgent) || !internet.Connect(server.Host.c_str())) {
            // The page shows why, not a number that says nothing.
            result.Reason = WithoutLineEnds(internet.GetLastErrorText());
            Only(FillText(LoadText(StringId::UpdateOpenError), {result.Reason}), UpdateSearchOutcome::ConnectFailed);
            EndRun(updater);
            return result;
        }
        progress.ShowStatusLine(LoadText(StringId::UpdateConnected));
        progress.ShowStatusLine(LoadText(StringId::UpdateChecking));

        // A result of 1 with an empty list falls through to the branches below. Inserting each
        // entry at the front reverses the order: list a, b, c shows c, b, a.
        if (updater.CheckForUpdates(CUpdater::kServerFolder, inventory) == 1 && !updater.m_UpdateList.empty()) {
            result.Outcome = UpdateSearchOutcome::UpdatesFound;
            for (const tagINFOVERSION& entry : updater.m_UpdateList) {
                if (entry.m_ToDownload == 1)
                    result.Lines.insert(result.Lines.begin(), UpdateListLine(entry));
            }
        } else if (Stopped(run)) {
            // A stop is checked before the list results, so a stopped check reads as Stopped
            // rather than a failed list.
            result.Outcome = UpdateSearchOutcome::Stopped;
        } else if (updater.GetLastListResult() == CUpdater::ListResult::Refused) {
            result.Reason = updater.GetLastListProblem();
            Only(FillText(LoadText(StringId::UpdateListRefused), {result.Reason}), UpdateSearchOutcome::ListRefused);
        } else if (updater.GetLastListResult() == CUpdater::ListResult::NotFetched) {
            result.Reason = updater.GetLastListProblem();
            Only(FillText(LoadText(StringId::UpdateListNotFetched), {result.Reason}),
                 UpdateSearchOutcome::ListNotFetched);
        } else {
            Only(LoadText(StringId::UpdateNothingNew), UpdateSearchOutcome::NothingNew);
        }
        if (result.Outcome != UpdateSearchOutcome::UpdatesFound) {
            // Only without updates is the connection closed; with updates it stays open for
            // DownloadAndInstallUpdates.
            internet.Close();
            updater.FinishUpdate();
        }
    } catch (const std::exception& error) {
        result.Outcome = UpdateSearchOutcome::Failed;
        result.Reason = error.what();
        result.Lines.clear();
    }
    // Runs after the catch as well, so a thrown error also leaves no pointer into the run.
    EndRun(updater);
    return result;
}

UpdateInstallResult DownloadAndInstallUpdates(CUpdater& updater, const UpdateRunContext& run, CUpdateProgress& progress,
                                              bool updatesFound) {
    UpdateInstallResult result;
    // The key files come from the context the search left, so the settings are not read again.
    updater.SetContext(RunContext(run, updater.Context()));
    if (updatesFound) {
        try {
            // Both run whatever the other did: an entry that arrived is installed even when another did not.
            bool completed =
                updater.DownloadUpdates(CUpdater::kServerFolder, reinterpret_cast<uintptr_t>(&progress)) == 1;
            // InstallUpdates is called before `completed` is tested, so it runs even when a
            // download failed.
            completed = updater.InstallUpdates() == 1 && completed;
            updater.Internet().Close();
            // A raised stop makes the run incomplete even when both steps returned 1.
            result.Completed = completed && !Stopped(run);
        } catch (const std::exception& error) {
            // A thrown error is only logged; Completed stays false.
            if (run.Log)
                run.Log->WriteOldLogEntry(LOG_RECEIVE, Format("Error OnDownloadInstall %s", error.what()),
                                          LogLevel::Basic);
        }
    }
    // Read before the folder is emptied; the emptying and EndRun below also run with
    // `updatesFound` false or after an error.
    result.Stopped = Stopped(run);
    EmptyLocalFolder(updater);
    EndRun(updater);
    return result;
}
