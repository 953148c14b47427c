// The update list and the inventory of installed files: fetching the signed list, reading its entries and
// choosing those to download.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/IniFile.h"
#include "foundation/Logging.h"
#include "foundation/MD5.h"
#include "foundation/Utility.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"
#include "platform/Signature.h"
#include "updater/Updater.h"

namespace {

// Drops every space and tab, inside the text as well as at its ends: "1, 2, 0" becomes "1,2,0".
std::string RemoveBlanks(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
    return text;
}

// Trims line feeds from both ends only. Inner ones and carriage returns stay, and text of nothing
// but line feeds becomes empty.
std::string CutLineFeeds(const std::string& text) {
    size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of('\n');
    return text.substr(first, last - first + 1);
}

// Removes each character that appears anywhere in chars. With " ." the text "1. 2" becomes "12".
std::string RemoveChars(std::string text, const char* chars) {
    text.erase(std::remove_if(text.begin(), text.end(), [chars](char c) { return std::strchr(chars, c) != nullptr; }),
               text.end());
    return text;
}

// True only for exactly length characters that are all hexadecimal digits, in either case, so an
// empty text fails for any nonzero length.
bool IsHexDigest(const std::string& text, size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A folder on the update server: it only ever becomes part of a request, but it must not climb or carry control
// characters either.
bool IsSafeServerFolder(const std::string& folder) {
    // An empty folder is accepted as naming none.
    if (folder.empty())
        return true;
    // Outer slashes are cut, so "/pub/" is judged as "pub". A folder of nothing but slashes ends
    // up empty and is accepted, while a doubled slash inside still fails the relative-path check.
    std::string inner = folder;
    while (!inner.empty() && inner.front() == '/')
        inner.erase(0, 1);
    while (!inner.empty() && inner.back() == '/')
        inner.pop_back();
    return inner.empty() || IsSafeRelativePath(inner, "/");
}

// The whole of a small regular file, read through no symbolic link; false when it cannot be.
bool ReadSmallFile(const std::string& path, std::string& bytes, std::string& reason) {
    platform::FileDescriptor file(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
    if (!file) {
        reason = platform::RegularFileErrorText(errno);
        return false;
    }
    struct stat info {};
    // The list and its signature are both read under the list's size cap, and info receives the
    // file's status for the length check below.
    if (!platform::ReadWholeFile(file.Get(), bytes, CUpdater::kMaxListSize, &info)) {
        reason = errno == EFBIG ? "not a regular file of a list's size" : "the file could not be read";
        return false;
    }
    // A file cut short while it was read is as unreadable as one that failed.
    if (bytes.size() != static_cast<size_t>(info.st_size)) {
        reason = "the file could not be read";
        return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& ServiceInventoryFiles() {
    // The program's files by their names on the update server; on this system the service is the one binary
    // "TarvikMailvane", the other two exist only where the publisher ships them.
    static const std::vector<std::string> files = {"TarvikMailvane.dll", "TarvikMailvane.exe", "TarvikMailvane"};
    return files;
}

tagINFOVERSION MakeInventoryRecord(const std::string& programFolder, const std::string& fileName) {
    std::string path = programFolder + fileName;
    tagINFOVERSION record;
    // The part of the path after the folder is fileName itself.
    record.m_FileName = path.substr(programFolder.size());
    CMD5Digest digest;
    record.m_MD5 = digest.GetFileMD5(path.c_str());
    std::string version = CUtility::GetFileVersionText(path);
    std::replace(version.begin(), version.end(), ',', '.');
    record.m_Version = RemoveBlanks(version);
    record.m_State = kUpdateStateAdded;
    return record;
}

// Appends, without clearing, one record for each listed name whose file exists in programFolder,
// and always returns 1. Names are joined to the folder directly, so programFolder must end with a
// separator.
int BuildInstalledFileInventory(const std::string& programFolder, std::vector<tagINFOVERSION>& inventory) {
    for (const std::string& name : ServiceInventoryFiles()) {
        if (CUtility::FileExists(programFolder + name))
            inventory.push_back(MakeInventoryRecord(programFolder, name));
    }
    return 1;
}

// Turns the numbered sections of a parsed list into download candidates. Entries that lack a field
// or fail a check are dropped, some with a log line, and every kept entry starts marked for
// download.
std::vector<tagINFOVERSION> ReadUpdateList(const CIniFile& list, CLogging* log, UpdaterBuild build) {
    std::vector<tagINFOVERSION> entries;
    auto Log = [log](const std::string& text) {
        if (log)
            log->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
    };
    // A missing or non-numeric count reads as 0, and a negative one also yields no entries.
    long num = std::atol(list.GetValue("UPDATES", "num").c_str());
    if (num > CUpdater::kMaxListEntries) {
        Log(Format("The update list names %ld entries; only the first %ld are read", num, CUpdater::kMaxListEntries));
        num = CUpdater::kMaxListEntries;
    }
    // The sections are numbered, not counted: a list may leave numbers out.
    for (long i = 1; i <= num; ++i) {
        std::string section = std::to_string(i);
        if (list.FindSection(section) < 0) {
            Log(Format("Update entry %s skipped: the list has no section [%s]", section.c_str(), section.c_str()));
            continue;
        }
        std::string title = CutLineFeeds(list.GetValue(section, "Title"));
        std::string version = CutLineFeeds(RemoveBlanks(list.GetValue(section, "Version")));
        std::string filename = CutLineFeeds(RemoveBlanks(list.GetValue(section, "Filename")));
        std::string size = CutLineFeeds(RemoveBlanks(list.GetValue(section, "Size")));
        // The MD5 text is kept exactly as written, with no trimming; MarkUpdates compares it
        // without regard to case.
        std::string md5 = list.GetValue(section, "MD5");
        std::string sha256 = RemoveBlanks(list.GetValue(section, "SHA256"));
        // An entry lacking any of these four fields is dropped without a log line.
        if (filename.empty() || md5.empty() || version.empty() || title.empty())
            continue;

        tagINFOVERSION entry;
        // The file name may carry a server folder: "pkg/x.zip" gives the file name "x.zip" and the
        // server path "pkg".
        size_t slash = filename.rfind('/');
        if (slash == std::string::npos) {
            entry.m_FileName = filename;
        } else {
            entry.m_FileName = filename.substr(slash + 1);
            entry.m_ServerPath = filename.substr(0, slash);
        }
        entry.m_ServerLink = list.GetValue(section, "ServerLink");

        if (!IsHexDigest(sha256, 64)) {
            Log(Format("Update entry %s skipped: it names no SHA256 digest", section.c_str()));
            continue;
        }
        // After the split the file name holds no '/', so it is checked with backslash as
        // separator, which still refuses ".." or a leading backslash. Both server folders are
        // checked with '/'.
        if (!IsSafeRelativePath(entry.m_FileName, "\\") || !IsSafeServerFolder(entry.m_ServerPath) ||
            !IsSafeServerFolder(entry.m_ServerLink)) {
            Log(Format("Update entry %s skipped: its file name or server folder is not a safe relative path",
                       section.c_str()));
            continue;
        }

        entry.m_Title = title;
        entry.m_Version = version;
        entry.m_Description = list.GetValue(section, "Description");
        entry.m_MD5 = md5;
        entry.m_SHA256 = sha256;
        // MarkUpdates clears this mark for files already installed.
        entry.m_ToDownload = 1;
        // An entry is packed unless ".xml" occurs anywhere in the list's file name, its folder
        // included. In the administration build, a name containing ".mdb" is also left unpacked.
        entry.m_ZipPacked = filename.find(".xml") == std::string::npos ? 1 : 0;
        if (build == UpdaterBuild::Admin && filename.find(".mdb") != std::string::npos)
            entry.m_ZipPacked = 0;
        entry.m_State = kUpdateStateAdded;
        // Non-numeric size or priority text reads as 0.
        entry.m_Size = std::atof(size.c_str());
        entry.m_Priority = std::atoi(list.GetValue(section, "Priority").c_str());
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Matches each entry to the first inventory record of the same name, ignoring case, and clears its
// mark when that file needs no download. Entries not found stay marked, and the result is 1 when
// any entry remains marked.
int MarkUpdates(std::vector<tagINFOVERSION>& list, const std::vector<tagINFOVERSION>& inventory) {
    int any = 0;
    for (tagINFOVERSION& entry : list) {
        auto installed = std::find_if(inventory.begin(), inventory.end(), [&entry](const tagINFOVERSION& record) {
            return ::strcasecmp(record.m_FileName.c_str(), entry.m_FileName.c_str()) == 0;
        });
        if (installed != inventory.end()) {
            // Equal MD5 means the same file. Otherwise a packed entry stays marked, and an
            // unpacked one is cleared only when the versions match with spaces and dots removed:
            // "1. 2" matches "1.2".
            if (::strcasecmp(installed->m_MD5.c_str(), entry.m_MD5.c_str()) == 0) {
                entry.m_ToDownload = 0;
            } else if (!entry.m_ZipPacked) {
                // No ordering of versions: any difference marks the entry, an older one on the server too.
                std::string listed = RemoveChars(entry.m_Version, " .");
                std::string have = RemoveChars(installed->m_Version, " .");
                if (::strcasecmp(listed.c_str(), have.c_str()) == 0)
                    entry.m_ToDownload = 0;
            }
        }
        if (entry.m_ToDownload == 1)
            any = 1;
    }
    return any;
}

CUpdater::CUpdater(UpdaterContext context) {
    SetContext(std::move(context));
}

// Replaces the whole context, then fills in the program folder. An empty one becomes the default
// settings folder and any other gets a trailing slash, since LocalFolder appends "updates/" to it
// directly.
void CUpdater::SetContext(UpdaterContext context) {
    m_Context = std::move(context);
    if (m_Context.ProgramFolder.empty())
        m_Context.ProgramFolder = platform::places::DefaultSettingsFolder();
    else
        m_Context.ProgramFolder = platform::WithSlash(m_Context.ProgramFolder);
    m_Internet.SetCAFile(m_Context.CAFile);
    m_Internet.SetStopSignal(m_Context.Signal);
    m_Internet.SetUtility(m_Context.Utility);
}

CUpdater::~CUpdater() = default;

std::string CUpdater::LocalFolder() const {
    // Ends in a slash; callers that need the folder itself drop the last character.
    return m_Context.ProgramFolder + "updates/";
}

void CUpdater::Log(int kind, const std::string& text) const {
    if (m_Context.Log)
        m_Context.Log->WriteOldLogEntry(kind, text, LogLevel::Basic);
}

bool CUpdater::StopRequested() const {
    return m_Context.Signal && m_Context.Signal->IsRaised();
}

// The local update folder receives what the server sends: it must be this program's own folder, not a link.
bool CUpdater::PrepareLocalFolder() {
    std::string folder = LocalFolder();
    folder.pop_back();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Log(LOG_RECEIVE,
            Format("Cannot create the update folder %s: %s", folder.c_str(), platform::ErrnoText(errno).c_str()));
        return false;
    }
    struct stat info;
    // lstat does not follow a link, so a link fails the folder test. The folder must also belong
    // to the effective user and be writable by no group or other user.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log(LOG_RECEIVE, Format("The update folder %s is not a folder of this program's own", folder.c_str()));
        return false;
    }
    return true;
}

// Fetches the list and its detached signature into the local folder and refuses both unless the
// signature verifies with the configured public key. It then reads and marks the entries and
// appends them to m_UpdateList. It returns 0 on failure, with m_LastListResult and
// m_LastListProblem telling why.
int CUpdater::CheckForUpdates(const char* serverFolder, const std::vector<tagINFOVERSION>& inventory) {
    // The administration program keeps its updater: each check starts anew.
    if (m_Context.Build == UpdaterBuild::Admin)
        m_UpdateList.clear();
    // These are set before any step, so a failure of the local folder is reported as NotFetched
    // with this text.
    m_LastListResult = ListResult::NotFetched;
    m_LastListProblem = "the update folder cannot be used";
    if (!PrepareLocalFolder())
        return 0;
    std::string folder = serverFolder ? serverFolder : "";
    std::string localList = LocalFolder() + kListName;
    std::string localSignature = LocalFolder() + kSignatureName;
    // Both local files are removed before fetching, so nothing from an earlier check remains
    // beside the new list.
    std::remove(localList.c_str());
    std::remove(localSignature.c_str());

    unsigned result = Fetch(folder + kListName, localList, kMaxListSize, 0);
    // A stopped transfer left only part of the list.
    if (result != 0) {
        // Result 2 is reported as a stopped download, and any other nonzero result takes the
        // client's last error text. The result stays NotFetched.
        m_LastListProblem =
            result == 2 ? std::string("the download was stopped") : CutLineFeeds(m_Internet.GetLastErrorText());
        Log(LOG_RECEIVE, "Update list download error " + m_LastListProblem);
        std::remove(localList.c_str());
        return 0;
    }

    std::string refusal;
    std::string listBytes, signature, reason;
    // Each test runs only if every earlier one passed: a configured key, the signature fetch,
    // reading both files, then verification.
    if (m_Context.PublicKeyFile.empty()) {
        refusal = "no trusted public key is configured";
    } else if (Fetch(folder + kSignatureName, localSignature, kMaxSignatureSize, 0) != 0) {
        long status = m_Internet.GetLastStatusCode();
        // The HTTP status is shown only when the client reports a positive one.
        refusal = "its signature " + std::string(kSignatureName) + " could not be fetched" +
                  (status > 0 ? Format(" (HTTP status %ld)", status) : std::string()) + ": " +
                  CutLineFeeds(m_Internet.GetLastErrorText());
    } else if (!ReadSmallFile(localList, listBytes, reason) || !ReadSmallFile(localSignature, signature, reason)) {
        refusal = "it could not be read: " + reason;
    } else if (!platform::VerifyEd25519Signature(listBytes.data(), listBytes.size(), signature.data(), signature.size(),
                                                 m_Context.PublicKeyFile, &reason)) {
        refusal = reason;
    }
    // A refused list leaves neither file behind.
    if (!refusal.empty()) {
        m_LastListResult = ListResult::Refused;
        m_LastListProblem = refusal;
        Log(LOG_RECEIVE, "Update list refused: " + refusal);
        std::remove(localList.c_str());
        std::remove(localSignature.c_str());
        return 0;
    }

    // The bytes whose signature was verified, not the file again: it may have changed since.
    m_LastListResult = ListResult::Read;
    m_LastListProblem.clear();
    CIniFile list;
    list.LoadText(listBytes);
    std::vector<tagINFOVERSION> entries = ReadUpdateList(list, m_Context.Log, m_Context.Build);
    MarkUpdates(entries, inventory);
    m_UpdateList.insert(m_UpdateList.end(), entries.begin(), entries.end());
    // Marking covers only this call's entries, but the result looks at every entry held. Outside
    // the administration build, an entry marked by an earlier check still counts.
    return std::any_of(m_UpdateList.begin(), m_UpdateList.end(),
                       [](const tagINFOVERSION& entry) { return entry.m_ToDownload == 1; })
               ? 1
               : 0;
}
