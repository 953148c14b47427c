#pragma once
// CUpdater: the updater object on one HTTP client. It fetches the signed update list, keeps its valid entries and
// marks those that differ from the installed files, downloads the marked ones, checks each against the digest the
// list names, and installs them into the program folder. The service's automatic update makes one per run; the
// administration program's update page keeps one.
//
// Nothing is taken from the update server unchecked: the list must carry the publisher's Ed25519 signature
// ("updates.txt.sig", over the exact bytes of "updates.txt") and each file the SHA-256 digest its entry names.
// Installation stages every new file in its target's folder, verifies it, keeps the old file as the backup by a
// hard link and renames the new one over it; a failed entry leaves the installed file as it was, and one whose
// process was killed part-way is rolled back or finished at the next start (InstallRecord.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/InfoVersion.h"
#include "updater/Internet.h"

class CLogging;
class CIniFile;
class CUtility;

// The steps of an entry's installation: a new file written whole under its hidden name, one renamed over its
// target, and all of them in place.
enum class InstallStep { FileStaged, FilePlaced, Placed };

// Which program the updater runs in: the administration program's build names its log lines and its time stamp
// ("V1") its own way, starts every check with an empty update list and takes ".mdb" files unpacked.
enum class UpdaterBuild { Service, Admin };

// What the updater needs from its program.
struct UpdaterContext {
    std::string ProgramFolder;  // ends in '/'; holds the installed files and the local update folder "updates/"
    CLogging* Log = nullptr;    // may be null
    std::string PublicKeyFile;  // the publisher's Ed25519 public key (PEM); empty: no list is trusted
    std::string CAFile;         // certificate authorities for HTTPS in place of the system's; empty: the system's
    // The stop signal (the service's workers', or the caller's own): raised, it ends transfers and keeps the
    // installation from starting. May be null.
    const platform::WorkerSignal* Signal = nullptr;
    CUtility* Utility = nullptr;  // where the client reports its failures; may be null
    UpdaterBuild Build = UpdaterBuild::Service;
    // The progress function of the update downloads; null: UpdateProgressCallback. The update list is fetched
    // with the user value 0.
    CInternet::ProgressFunction Progress = nullptr;
    // For tests: called at each step of an entry's installation, where a test may end the process as a kill would.
    std::function<void(InstallStep)> OnInstallStep;
    // How long InstallUpdates waits for another installation to give up the program folder's update lock
    // (InstallLock.h) before it leaves its updates for the next run; a raised signal ends the wait at once.
    std::chrono::milliseconds InstallLockWait{30000};
};

class CUpdater {
  public:
    // The update folder on the update server, for the service and the administration program alike.
    static constexpr const char* kServerFolder = "/dwnld/updates/mailvane/x64/freehold/";
    static constexpr const char* kListName = "updates.txt";
    static constexpr const char* kSignatureName = "updates.txt.sig";
    // The longest list and signature taken from the server; a list is a few kilobytes, a signature 64 bytes.
    static constexpr uint64_t kMaxListSize = 4 * 1024 * 1024;
    static constexpr uint64_t kMaxSignatureSize = 4096;
    // The most entries a list may name; a larger count is cut to it (and logged).
    static constexpr long kMaxListEntries = 256;
    // The largest update file taken when its entry names no size (nor one above this): far more than any of the
    // program's files, far less than a disk.
    static constexpr uint64_t kMaxUnlistedFileSize = 512ull * 1024 * 1024;

    explicit CUpdater(UpdaterContext context);
    virtual ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // The HTTP client: the caller opens and connects it before CheckForUpdates and closes it afterwards.
    CInternet& Internet() { return m_Internet; }
    // Replaces what the updater was given (a program that keeps one updater hands each run its own log, stop
    // flag and trusted key); the update list and the connection stay.
    void SetContext(UpdaterContext context);
    const UpdaterContext& Context() const { return m_Context; }

    // Why the last CheckForUpdates found no list to read.
    enum class ListResult { Read, NotFetched, Refused };
    ListResult GetLastListResult() const { return m_LastListResult; }
    // The reason of a list that was not fetched or was refused; empty after a list was read.
    const std::string& GetLastListProblem() const { return m_LastListProblem; }

    // Fetches the list and its signature from the server folder (ending in '/') into the local update folder,
    // appends the valid entries of a list that bears a good signature to the update list, and marks those that
    // differ from the inventory. 1 when at least one entry is to be downloaded, else 0.
    int CheckForUpdates(const char* serverFolder, const std::vector<tagINFOVERSION>& inventory);
    // Downloads every marked entry into the local update folder; an entry whose file arrives and matches its
    // digest becomes "Downloaded". 1 when every marked entry was, 0 when one or more failed.
    int DownloadUpdates(const char* serverFolder, uintptr_t user);
    // Installs every "Downloaded" entry whose file is still there, holding the program folder's update lock. 1 when
    // each of them was installed, 0 when one or more failed (the log names them), a stop or pause was raised before
    // all were done, or the lock could not be had (the downloads then stay for the next run).
    int InstallUpdates();

    // The program's time stamp ("V4" for the service, "V1" for the administration program): now.
    int SaveCheckTime();
    // The program's stamp, then the local update list and its signature deleted, and the local update folder
    // removed when it is empty.
    int FinishUpdate();
    // The same with the administration program's stamp ("V1") in either build.
    int SaveInstallTime();
    // The "V1" stamp as "%H:%M:%S %d-%m-%Y", with "\t\t " in front in the service's build; empty when there is
    // no 16-byte stamp.
    std::string GetLastInstallTimeText();
    // The "V4" stamp as " %d-%m-%Y %H:%M:%S "; empty when there is no 16-byte stamp.
    std::string GetLastCheckTimeText();

    // The program folder, ending in '/'.
    const std::string& ProgramFolder() const { return m_Context.ProgramFolder; }
    // "<program folder>updates/".
    std::string LocalFolder() const;

    int m_InstalledCount = 0;                               // entries taken up by InstallUpdates
    uint64_t m_MaxUnlistedFileSize = kMaxUnlistedFileSize;  // tests lower it
    std::string m_BaseAddress;
    std::string m_SecondText;
    std::vector<tagINFOVERSION> m_UpdateList;

  private:
    bool PrepareLocalFolder();
    void Log(int kind, const std::string& text) const;
    bool StopRequested() const;
    // Where the entry's download lies: "updates/<stem>.zip" or "updates/<name>".
    std::string LocalDownloadPath(const tagINFOVERSION& entry) const;
    // One entry of InstallUpdates, in the open program folder whose update lock it holds; true when it was installed.
    bool InstallEntry(const tagINFOVERSION& entry, const std::string& downloaded, int program);
    int FinishWithStamp(const char* section);
    const char* StampSection() const { return m_Context.Build == UpdaterBuild::Admin ? "V1" : "V4"; }
    CInternet::ProgressFunction Progress() const;
    // Downloads `object` into `local`, held to `limit` bytes (the limit ends with the transfer, however it ends);
    // CInternet::Download's result.
    unsigned Fetch(const std::string& object, const std::string& local, uint64_t limit, uintptr_t user);

    UpdaterContext m_Context;
    CInternet m_Internet;
    ListResult m_LastListResult = ListResult::Read;
    std::string m_LastListProblem;
};

// What a progress report of a download shows: "Downloading <object>", the amounts "%.1f kb of %.1f kb (%.1f kb/s)"
// (the rate over the time since TakeDownloadStart on this thread, 0 before a millisecond has passed; the total is
// the received count when the answer named none) and the percentage done (0 to 100).
struct UpdateProgressTexts {
    std::string Downloading;
    std::string Amounts;
    int Percent = 0;
};
UpdateProgressTexts MakeUpdateProgressTexts(unsigned received, unsigned total, const char* object);

// The progress function the service hands the client: it builds the progress texts (see
// GetUpdateProgressText) and never stops a transfer.
int UpdateProgressCallback(unsigned received, unsigned total, const char* server, const char* object, uintptr_t user);
// The texts the last progress report of this thread built: "Downloading <object>" and the amounts.
std::string GetUpdateProgressText();
// Notes the start of a download on this thread, for the rate in the progress texts.
void TakeDownloadStart();

// --- the update list and the inventory (UpdateList.cpp) ---

// The valid entries of a list read into `list`: each numbered section from 1 to the list's count (at most
// CUpdater::kMaxListEntries, logged when cut) that is present, in that order; absent sections, entries without a
// SHA-256 digest and entries with an unsafe path are logged and left out, as are entries without a required key.
// The administration program's build also takes a "Filename" holding ".mdb" as not zip packed.
std::vector<tagINFOVERSION> ReadUpdateList(const CIniFile& list, CLogging* log,
                                           UpdaterBuild build = UpdaterBuild::Service);
// Marks which entries differ from the inventory; 1 when any entry is to be downloaded, else 0.
int MarkUpdates(std::vector<tagINFOVERSION>& list, const std::vector<tagINFOVERSION>& inventory);
// The record of one installed file of the program folder (ending in '/').
tagINFOVERSION MakeInventoryRecord(const std::string& programFolder, const std::string& fileName);
// Appends a record for each of the service's installed files that exists; returns 1.
int BuildInstalledFileInventory(const std::string& programFolder, std::vector<tagINFOVERSION>& inventory);
// The service's installed files, in inventory order.
const std::vector<std::string>& ServiceInventoryFiles();

// --- names (UpdatePaths.cpp) ---

// A relative path whose parts are separated by any of `separators`: no empty part, no "." or "..", no control
// character, and nothing that makes it absolute.
bool IsSafeRelativePath(const std::string& path, const char* separators);
// The name up to its last '.', or all of it when that would leave nothing.
std::string UpdateFileStem(const std::string& name);
