// What an install hands to the service: its settings folder, the configuration in it and the accounts' mailbox
// folders. Each must be root's or the service user's, and the settings folder writable by its owner alone. One of a
// third user (the user of an earlier install, most often) would be used by a service that is not that user: a root
// service would run on a configuration that user wrote, and file mail, as root, wherever it names; a service of another
// user could not enter it at all.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/ConfiguredMailboxes.h"
#include "foundation/Format.h"
#include "foundation/Utility.h"
#include "platform/FileDescriptor.h"
#include "platform/HandOver.h"
#include "platform/MachineRoot.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/ShellWord.h"
#include "platform/Xml.h"
#include "service/TarvikMVANEApp.h"

namespace {

// The mailbox folders the configuration names. Nothing when the file cannot be read: the start says why.
std::vector<std::string> MailboxFolders(const std::string& config, const std::string& dropFolder) {
    std::vector<std::string> folders;
    platform::XmlDocument doc;
    if (!doc.LoadFile(config))
        return folders;
    for (const ConfiguredMailbox& mailbox : ConfiguredMailboxes(doc, dropFolder))
        folders.push_back(mailbox.folder);
    return folders;
}

}  // namespace

std::string CTarvikMVANEApp::FindForeignOwners(const platform::ServiceAccount& account) {
    const std::string user = platform::UserName(account.uid);
    std::vector<std::string> found;
    auto note = [&](const char* what, const std::string& path, const struct stat& st, bool folder) {
        if (st.st_uid == 0 || st.st_uid == account.uid)
            return;
        const std::string owners =
            account.uid == 0 ? "not to root, the service's user" : "neither to root nor to the service's user " + user;
        // A chown of the name would give whatever the link leads to: the link itself goes.
        // Every path in a step is one shell word, every name said one line: the user chose these names.
        const std::string shown = platform::PrintableName(path);
        const std::string word = platform::ShellWord(platform::WithoutSlash(path));
        if (S_ISLNK(st.st_mode)) {
            found.push_back(Format("%s %s is a symbolic link that user %s made, %s: remove the link first (rm %s)",
                                   what, shown.c_str(), platform::UserName(st.st_uid).c_str(), owners.c_str(),
                                   word.c_str()));
            return;
        }
        found.push_back(Format("%s %s belongs to user %s, %s: give it over first (chown %s%s %s)", what, shown.c_str(),
                               platform::UserName(st.st_uid).c_str(), owners.c_str(), folder ? "-R " : "",
                               platform::ShellWord(user + ":").c_str(), word.c_str()));
    };

    // The folders the install reaches the settings folder and the event log file through: one that another user may
    // change could by now lead anywhere, and what the install made or handed over there would be root's own files.
    std::vector<std::string> ways{platform::ParentFolder(platform::places::EventLogFile())};
    if (m_SettingsFolderProblem.empty() && !m_SettingsFolder.empty())
        ways.push_back(platform::ParentFolder(platform::WithoutSlash(m_SettingsFolder)));
    for (const std::string& way : ways) {
        platform::FileDescriptor reached;
        std::string refused;
        if (!platform::OpenThroughRootsFolders(way, reached, refused) && errno == EPERM &&
            std::find(found.begin(), found.end(), platform::PrintableName(refused)) == found.end())
            found.push_back(platform::PrintableName(refused));
    }

    // The settings folder that the program folder stood in for is not the service's to check.
    if (m_SettingsFolderProblem.empty() && !m_SettingsFolder.empty()) {
        // As the service will reach them: the folder by its path, the file through the folder.
        platform::FileDescriptor folder(::open(m_SettingsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (folder.Get() >= 0 && ::fstat(folder.Get(), &st) == 0) {
            note("the settings folder", m_SettingsFolder, st, true);
            // Whoever else may write into it could put a configuration of its own in place of the service's.
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                found.push_back(
                    Format("the settings folder %s may be written by users other than its owner (mode "
                           "%04o): let only its owner write into it first (chmod go-w %s)",
                           platform::PrintableName(m_SettingsFolder).c_str(), static_cast<unsigned>(st.st_mode & 07777),
                           platform::ShellWord(platform::WithoutSlash(m_SettingsFolder)).c_str()));
        }
        if (folder.Get() >= 0 && ::fstatat(folder.Get(), "TarvikMailvane.config", &st, AT_SYMLINK_NOFOLLOW) == 0)
            note("the configuration", m_SettingsFolder + "TarvikMailvane.config", st, false);
    }
    const std::string drop = m_DropFolder.empty() ? CUtility::GetIISDropDirectory() : m_DropFolder;
    for (const std::string& mailbox : MailboxFolders(m_SettingsFolder + "TarvikMailvane.config", drop)) {
        // The entry as it lies: a link in a mailbox folder's place is its maker's, whatever it leads to.
        struct stat st {};
        if (::lstat(platform::WithoutSlash(mailbox).c_str(), &st) == 0)
            note("the mailbox folder", mailbox, st, S_ISDIR(st.st_mode));
    }
    std::string reason;
    for (const std::string& item : found)
        reason += (reason.empty() ? "" : "; ") + item;
    return reason;
}

std::string CTarvikMVANEApp::FindOthersMailboxesOutsideDrop(std::string& user) {
    const std::string mark = ReadHandedBackMark();
    struct stat st {};
    const std::string config = m_SettingsFolder + "TarvikMailvane.config";
    if (mark.empty() || ::lstat(config.c_str(), &st) != 0)
        return {};
    user = HandedBackUser(mark, st);
    if (user.empty())
        return {};
    platform::XmlDocument doc;
    if (!doc.LoadFile(config))
        return {};
    const std::string drop = m_DropFolder.empty() ? CUtility::GetIISDropDirectory() : m_DropFolder;
    std::string list;
    for (const std::string& item : MailboxesOutside(ConfiguredMailboxes(doc, drop), drop))
        list += (list.empty() ? "" : "; ") + item;
    return list;
}
