// Downloading the marked entries of the update list into the local update folder.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/SHA256Digest.h"
#include "platform/PathText.h"
#include "updater/Updater.h"

namespace {

// The start of the current download, for the rate in the progress texts.
thread_local std::chrono::steady_clock::time_point t_DownloadStart;
thread_local std::string t_ProgressText;

// The last part of the entry's file name: a '\\' in it names a subfolder of the program folder.
std::string BaseName(const std::string& fileName) {
    size_t backslash = fileName.rfind('\\');
    return backslash == std::string::npos ? fileName : fileName.substr(backslash + 1);
}

}  // namespace

void TakeDownloadStart() {
    t_DownloadStart = std::chrono::steady_clock::now();
}

UpdateProgressTexts MakeUpdateProgressTexts(unsigned received, unsigned total, const char* object) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_DownloadStart)
            .count();
    // No rate before a millisecond has passed, and no share of a total of nothing.
    double rate = elapsed > 0 ? received * 1000.0 / static_cast<double>(elapsed) / 1024.0 : 0.0;
    const unsigned shownTotal = total ? total : received;
    UpdateProgressTexts texts;
    texts.Downloading = Format("Downloading %s", object ? object : "");
    texts.Amounts = Format("%.1f kb of %.1f kb (%.1f kb/s)", received / 1024.0, shownTotal / 1024.0, rate);
    texts.Percent = shownTotal ? static_cast<int>(std::min<uint64_t>(uint64_t{received} * 100 / shownTotal, 100)) : 0;
    return texts;
}

int UpdateProgressCallback(unsigned received, unsigned total, const char*, const char* object, uintptr_t) {
    UpdateProgressTexts texts = MakeUpdateProgressTexts(received, total, object);
    t_ProgressText = texts.Downloading + "\n" + texts.Amounts;
    return 0;
}

std::string GetUpdateProgressText() {
    return t_ProgressText;
}

CInternet::ProgressFunction CUpdater::Progress() const {
    return m_Context.Progress ? m_Context.Progress : UpdateProgressCallback;
}

unsigned CUpdater::Fetch(const std::string& object, const std::string& local, uint64_t limit, uintptr_t user) {
    // Each transfer is held to what it may bring; none after it inherits its limit.
    struct ResetLimit {
        CInternet& internet;
        ~ResetLimit() { internet.SetMaxFileSize(0); }
    } resetLimit{m_Internet};
    TakeDownloadStart();
    m_Internet.SetMaxFileSize(limit);
    return m_Internet.Download(object.c_str(), local.c_str(), Progress(), user);
}

std::string CUpdater::LocalDownloadPath(const tagINFOVERSION& entry) const {
    std::string name = BaseName(entry.m_FileName);
    return LocalFolder() + (entry.m_ZipPacked ? UpdateFileStem(name) + ".zip" : name);
}

int CUpdater::DownloadUpdates(const char* serverFolder, uintptr_t user) {
    std::string folder = serverFolder ? serverFolder : "";
    int result = 1;
    for (tagINFOVERSION& entry : m_UpdateList) {
        std::string name = BaseName(entry.m_FileName);
        std::string stem = UpdateFileStem(name);
        std::string localPath = LocalDownloadPath(entry);
        std::string objectPath;
        if (entry.m_ZipPacked) {
            if (!entry.m_ServerLink.empty())
                objectPath = platform::WithSlash(entry.m_ServerLink) + stem + ".zip";
            else if (!entry.m_ServerPath.empty())
                objectPath = platform::WithSlash(entry.m_ServerPath) + stem + ".zip";
            else
                objectPath = folder + stem + ".zip";
        } else {
            objectPath = (entry.m_ServerPath.empty() ? folder : platform::WithSlash(entry.m_ServerPath)) + name;
        }
        if (entry.m_ToDownload != 1)
            continue;

        std::remove(localPath.c_str());
        if (m_Context.Build == UpdaterBuild::Service)
            Log(LOG_RECEIVE, Format("download %s from %s", objectPath.c_str(), entry.m_ServerLink.c_str()));
        // The file may be no longer than its entry says; one that says nothing gets the cap for all.
        uint64_t limit = m_MaxUnlistedFileSize;
        if (entry.m_Size >= 1 && entry.m_Size < static_cast<double>(limit))
            limit = static_cast<uint64_t>(entry.m_Size);
        unsigned got = Fetch(objectPath, localPath, limit, user);
        if (got != 0) {
            std::string reason = m_Internet.GetLastErrorText();
            if (got == 2)
                reason = "the download was stopped";
            Log(LOG_RECEIVE, Format("Update download error %s", reason.c_str()));
            std::remove(localPath.c_str());
            result = 0;
            continue;
        }
        // Only what the signed list names may be installed.
        CSHA256Digest digest;
        std::string actual = digest.GetFileSHA256(localPath.c_str());
        if (actual.empty() || ::strcasecmp(actual.c_str(), entry.m_SHA256.c_str()) != 0) {
            Log(LOG_RECEIVE, Format("Update download error %s: its SHA256 digest %s is not the one of the update list",
                                    objectPath.c_str(), actual.c_str()));
            std::remove(localPath.c_str());
            result = 0;
            continue;
        }
        entry.m_State = kUpdateStateDownloaded;
    }
    if (m_Context.Build == UpdaterBuild::Admin)
        Log(LOG_RECEIVE, "fetchwell Updater download complete.");
    else
        Log(LOG_SEND, "Tarvik pop3server Updater download complete.");
    return result;
}
