#include "admin/core/AdvancedSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "admin/core/AdminStartup.h"
#include "admin/core/ConfigLock.h"
#include "admin/core/MessageBoxes.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "foundation/ConfigFormat.h"
#include "foundation/DestinationHeaders.h"
#include "foundation/Format.h"
#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderFile.h"
#include "platform/HostInfo.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/TrustedPath.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace admin {

namespace {

// Folders the program makes for the mail and the settings: no access for others.
constexpr mode_t kFolderMode = 0750;

std::mutex g_SourceMutex;
std::function<std::vector<std::string>()> g_AddressSource;

bool MakeFolder(const std::string& folder) {
    return ::mkdir(folder.c_str(), kFolderMode) == 0 || errno == EEXIST;
}

}  // namespace

std::vector<std::string> ListLocalAddresses() {
    std::function<std::vector<std::string>()> source;
    {
        std::lock_guard<std::mutex> lock(g_SourceMutex);
        source = g_AddressSource;
    }
    return source ? source() : platform::ActiveIPv4AddressTexts();
}

void SetLocalAddressSource(std::function<std::vector<std::string>()> source) {
    std::lock_guard<std::mutex> lock(g_SourceMutex);
    g_AddressSource = std::move(source);
}

std::vector<std::string> BindAddressEntries(std::vector<std::string> interfaces, const std::string& configured) {
    if (!configured.empty() && std::find(interfaces.begin(), interfaces.end(), configured) == interfaces.end())
        interfaces.push_back(configured);
    return interfaces;
}

int BindAddressSelection(const std::vector<std::string>& addresses, const std::string& configured) {
    for (size_t i = 0; i < addresses.size(); ++i)
        if (addresses[i] == configured)
            return static_cast<int>(i);
    return addresses.empty() ? -1 : 0;
}

std::optional<int64_t> ParsePortText(const std::string& text) {
    const std::string_view digits = TrimWhiteView(text);
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    int64_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (!configformat::IsListenPort(port))
        return std::nullopt;
    return port;
}

bool AdoptChosenFolder(std::string& chosen, const std::string& current) {
    chosen = platform::WithSlash(chosen);
    if (chosen == current)
        return false;
    if (!CUtility::DirectoryExists(chosen))
        MakeFolder(chosen);
    return true;
}

void ReportFolderNotChosen(CTarvikMvaneApp& app, CMessageBoxes& boxes, const std::string& folder, int error) {
    const std::string text = Format("%s %s\n%s", LoadText(StringId::ErrorSelectingFolder), folder.c_str(),
                                    error ? platform::ErrnoText(error).c_str() : "");
    if (error != 0)
        boxes.Show(text, MessageIcon::Error);
    app.WriteAdminLogEntry(text);
}

bool AdoptDropFolder(CTarvikMvaneApp& app, std::string chosen) {
    if (!AdoptChosenFolder(chosen, app.m_Config.m_StoreFolder))
        return false;
    app.WriteAdminLogEntry(Format("drop folder path changed to %s", chosen.c_str()));
    app.m_Config.m_StoreFolder = chosen;
    app.m_Config.m_bModified = 1;
    return true;
}

namespace {

// Why the chosen folder may not hold the configuration, with its passwords, in the program's language: every folder on
// its way must be root's and, where others may write into it, sticky, with no link anywhere, so that no other user
// can ever put a folder of its own in its place; the settings folder itself must belong to root or to the service's
// user (the owner of the folder it leaves; the install gives it the default one), and nobody else may write into
// it, as the install takes it.
std::string SettingsFolderRefusal(const platform::PathDistrust& distrust, uid_t service) {
    using Kind = platform::PathDistrust::Kind;
    if (distrust.last && distrust.kind == Kind::OtherOwner)
        return FillText(LoadText(StringId::FolderOfOtherUser),
                        {platform::UserName(distrust.owner), platform::UserName(service)});
    if (distrust.last && distrust.kind == Kind::OpenToOthers)
        return FillText(LoadText(StringId::FolderOpenToOthers), {Format("%04o", static_cast<unsigned>(distrust.mode))});
    return adminstartup::SettingsPathText(distrust);
}

// The lock of a settings folder for the move; empty when the configuration may be moved, else why not. A folder
// that is not there holds no configuration to guard.
std::string TakeMoveLock(CConfigLock& lock, const std::string& folder) {
    if (!CUtility::DirectoryExists(folder))
        return {};
    switch (lock.Take(folder, CConfigLock::Wait())) {
        case CConfigLock::Result::Taken:
            return {};
        case CConfigLock::Result::Busy:
            return FillText(LoadText(StringId::ConfigBusy), {lock.LockPath()});
        case CConfigLock::Result::Failed:
            break;
    }
    return lock.Why();
}

}  // namespace

SettingsFolderMove MoveSettingsFolder(CTarvikMvaneApp& app, CMessageBoxes& boxes, std::string chosen) {
    SettingsFolderMove move;
    move.folder = app.m_SettingsFolder;
    // A missing folder is made only once the way to it has passed, below.
    chosen = platform::WithSlash(chosen);
    if (chosen == app.m_SettingsFolder)
        return move;
    const std::string old = app.m_SettingsFolder;
    app.WriteAdminLogEntry(Format("Application settings path changed to %s", chosen.c_str()));

    const std::string oldFile = configformat::ConfigFilePath(old);
    const std::string newFile = configformat::ConfigFilePath(chosen);
    std::string keptAs;
    std::string refusal;
    // Both folders' locks are held from the look at the folders to the registry naming the new one: a change that
    // waits for the old folder's lock finds the file gone and the new folder named once it has it, and no change
    // writes in the new folder while the file moves in.
    CConfigLock oldLock;
    CConfigLock newLock;
    // The chosen folder, walked to from "/" (and made there when missing); the owner of the folder left is the
    // service's user.
    struct stat left {};
    const uid_t service = ::stat(old.c_str(), &left) == 0 ? left.st_uid : 0;
    platform::LastFolderRule rule;
    rule.owners = {service};
    rule.create = true;
    platform::TrustedFolder trusted = platform::OpenTrustedFolder(chosen, rule);
    platform::FileDescriptor target = std::move(trusted.fd);
    if (!target)
        refusal = SettingsFolderRefusal(trusted.distrust, service);
    if (refusal.empty())
        refusal = TakeMoveLock(oldLock, old);
    // The same folder by another path has its one lock, held already.
    struct stat leaving {};
    struct stat entering {};
    const bool same = oldLock.Held() && ::fstat(oldLock.Folder(), &leaving) == 0 &&
                      ::fstat(target.Get(), &entering) == 0 && leaving.st_dev == entering.st_dev &&
                      leaving.st_ino == entering.st_ino;
    if (refusal.empty() && !same)
        refusal = TakeMoveLock(newLock, chosen);
    if (refusal.empty() && CUtility::FileExists(oldFile)) {
        // A file already in the new folder is kept under another name; when that is not possible nothing moves.
        int error = 0;
        struct stat there {};
        if (::lstat(newFile.c_str(), &there) == 0) {
            keptAs = newFile + ".old";
            error = adminstartup::MoveFileNoReplace(newFile, keptAs);
        }
        if (error == 0) {
            error = adminstartup::MoveFileNoReplace(oldFile, newFile);
            if (error != 0 && !keptAs.empty())
                adminstartup::MoveFileNoReplace(keptAs, newFile);
        }
        if (error != 0)
            refusal = platform::ErrnoText(error);
        move.kind = error == 0 ? SettingsFolderMove::Kind::Moved : SettingsFolderMove::Kind::Failed;
    } else {
        move.kind = refusal.empty() ? SettingsFolderMove::Kind::NothingToMove : SettingsFolderMove::Kind::Failed;
    }

    if (move.kind == SettingsFolderMove::Kind::Failed) {
        newLock.Release();
        oldLock.Release();
        const std::string text = FillText(LoadText(StringId::ConfigNotMoved), {chosen, refusal, old});
        app.WriteAdminLogEntry(text);
        boxes.Show(text, MessageIcon::Error);
        return move;
    }
    // The moved file is the new folder owner's, as a save by root there would make it: the folder's rule, which
    // this program's next read and save go by, takes it then as the same file.
    if (move.kind == SettingsFolderMove::Kind::Moved && ::geteuid() == 0) {
        struct stat where {};
        struct stat held {};
        platform::FileDescriptor file(
            platform::OpenOneNameAt(target.Get(), configformat::ConfigFilePath(""), O_RDONLY, 0, where, held));
        if (file && held.st_uid != where.st_uid && ::fchown(file.Get(), where.st_uid, static_cast<gid_t>(-1)) != 0)
            app.WriteAdminLogEntry(Format("The owner of %s could not be changed: %s", newFile.c_str(),
                                          platform::ErrnoText(errno).c_str()));
    }

    app.m_SettingsFolder = chosen;
    move.folder = chosen;
    app.m_Config.m_bModified = 1;
    // The registry names the new folder at once: a later Cancel must not leave the configuration where nobody
    // looks for it.
    std::string text = move.kind == SettingsFolderMove::Kind::Moved
                           ? Format("%s %s", LoadText(StringId::ConfigMoved), chosen.c_str())
                           : FillText(LoadText(StringId::NoConfigToMove), {chosen});
    if (!keptAs.empty())
        text += "\n" + FillText(LoadText(StringId::ConfigKeptAsOld), {keptAs});
    MessageIcon icon = MessageIcon::Information;
    if (uint32_t result = adminstartup::StoreSettingsFolder(chosen)) {
        text += "\n" + FillText(LoadText(StringId::SettingsFolderNotStored), {chosen, platform::ErrorText(result)});
        icon = MessageIcon::Warning;
    }
    newLock.Release();
    oldLock.Release();
    app.WriteAdminLogEntry(text);
    boxes.Show(text, icon);
    return move;
}

AdvancedApplyOutcome ApplyAdvancedSettings(CTarvikMvaneApp& app, CMessageBoxes& boxes, const AdvancedApplyInput& in) {
    AdvancedApplyOutcome out;
    out.dropFolder = in.dropFolder;
    out.settingsFolder = in.settingsFolder;
    CMasterConfig& config = app.m_Config;

    // A port that is not one changes nothing.
    const std::optional<int64_t> port = ParsePortText(in.port);
    if (!port) {
        boxes.Show(FillText(LoadText(StringId::PortNotValid), {in.port}), MessageIcon::Warning);
        return out;
    }

    // The settings folder. One typed in is taken as one chosen in the browser: the configuration goes along and a
    // file already there is kept, never written over; when that cannot be done nothing changes (said).
    if (in.settingsFolder.empty()) {
        boxes.Show(FillText(LoadText(StringId::SettingsPathEmpty), {app.m_SettingsFolder}), MessageIcon::Warning);
    } else if (MoveSettingsFolder(app, boxes, in.settingsFolder).kind == SettingsFolderMove::Kind::Failed) {
        out.settingsFolder = app.m_SettingsFolder;
        return out;
    }
    out.settingsFolder = app.m_SettingsFolder;

    // The header fields, row by row; a field is built in when it is one of the service's own names.
    config.m_PreparsedFields.clear();
    for (const HeaderFieldRow& row : in.headerRows)
        config.m_PreparsedFields.push_back(
            CustomPreparsed{row.active ? 1 : 0, row.name, IsDestinationHeaderName(row.name) ? 1 : 0});

    // The bind address; with nothing to choose from it stays.
    if (in.selection >= 0 && static_cast<size_t>(in.selection) < in.addresses.size())
        config.m_ServerIP = in.addresses[static_cast<size_t>(in.selection)];

    // The drop folder, as typed.
    std::string drop = in.dropFolder;
    if (drop.empty()) {
        boxes.Show(LoadText(StringId::DropFolderEmpty), MessageIcon::Warning);
        drop = CMasterConfig::DefaultDropFolder();
    }
    config.m_StoreFolder = drop;
    if (!CUtility::DirectoryExists(drop)) {
        const std::string question = Format("%s\n%s", LoadText(StringId::CreateFolderQuestion), drop.c_str());
        // Asked, the user wants the folder: the folders above it are made too.
        if (boxes.Show(question, MessageIcon::Question, MessageButtons::YesNo) == MessageAnswer::Yes) {
            std::error_code error;
            std::filesystem::create_directories(drop, error);
            if (!error)
                std::filesystem::permissions(drop, std::filesystem::perms(kFolderMode), error);
            if (error)
                app.WriteAdminLogEntry(Format("Create folder %s failed: %s", drop.c_str(), error.message().c_str()));
        }
    }
    out.dropFolder = drop;

    config.m_ServerPort = *port;

    config.m_bModified = 1;
    out.ok = true;
    return out;
}

}  // namespace admin
