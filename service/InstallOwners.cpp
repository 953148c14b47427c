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
#include "platform/TrustedPath.h"
#include "platform/Xml.h"
#include "service/TarvikMVANEApp.h"

namespace {

void Add(std::vector<std::string>& found, const std::string& item) {
    if (std::find(found.begin(), found.end(), item) == found.end())
        found.push_back(item);
}

// A folder on a way that a user other than root may change, with the step that makes it root's alone: sticky where
// others may write into it (they may still add names, never take another's), root's where it is another user's.
std::string WayRefusal(const platform::PathDistrust& distrust) {
    const std::string word = platform::ShellWord(distrust.folder);
    const std::string step = distrust.kind == platform::PathDistrust::Kind::OtherOwner
                                 ? "give it to root first (chown root " + word + ")"
                                 : "make it sticky first (chmod +t " + word + ")";
    return platform::PrintableName(platform::NotRootsAloneText(distrust)) + ": " + step;
}

// The drop folder `path` and its way from "/", as the service will take them: whoever may change a folder on the way
// could move the drop folder aside and put one of its own in its place, with drop files and mailbox folders that a
// service of root's would then file and serve. The drop folder itself may be the service user's, and its group (the
// mail server's) may write into it; others only where it is sticky. What is missing, or cannot be judged from here,
// the service's start says.
void CheckDropFolderWay(const std::string& path, const platform::ServiceAccount& account, const std::string& owners,
                        std::vector<std::string>& found) {
    using Kind = platform::PathDistrust::Kind;
    platform::LastFolderRule rule;
    if (account.uid != 0)
        rule.owners.push_back(account.uid);
    rule.privateFolder = false;
    rule.groupMayWrite = true;
    rule.missingIsFine = true;
    const platform::TrustedFolder drop = platform::OpenTrustedFolder(platform::WithoutSlash(path), rule);
    const platform::PathDistrust& distrust = drop.distrust;
    const std::string shown = platform::PrintableName(distrust.folder);
    const std::string word = platform::ShellWord(distrust.folder);
    switch (distrust.kind) {
        case Kind::OtherOwner:
        case Kind::OpenToOthers:
            break;
        case Kind::Link: {
            // A link in a folder that only root may change is root's own; one that another user made in a sticky
            // folder open to all leads wherever that user wants.
            struct stat st {};
            if (::lstat(distrust.folder.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != account.uid)
                Add(found, Format("%s %s is a symbolic link that user %s made: remove the link first (rm %s)",
                                  distrust.last ? "the drop folder" : "the folder on the way to the drop folder",
                                  shown.c_str(), platform::UserName(st.st_uid).c_str(), word.c_str()));
            return;
        }
        default:
            return;
    }
    if (!distrust.last)
        return Add(found, WayRefusal(distrust));
    if (distrust.kind == Kind::OpenToOthers)
        return Add(found, Format("the drop folder %s may be written by any user (mode %04o), and it is not sticky: let "
                                 "only its owner and its group write into it first (chmod o-w %s)",
                                 shown.c_str(), static_cast<unsigned>(distrust.mode), word.c_str()));
    const std::string owner = platform::UserName(distrust.owner);
    if (distrust.owner == account.uid)
        // The service's user, in a folder where any user could have made a folder of that name first.
        return Add(found, Format("the drop folder %s belongs to user %s in a folder that others may write into, "
                                 "where any user could have made it: give it to root first (chown root %s)",
                                 shown.c_str(), owner.c_str(), word.c_str()));
    // Its owner only: its group stays the mail server's.
    Add(found, Format("the drop folder %s belongs to user %s, %s: give it over first (chown %s %s)", shown.c_str(),
                      owner.c_str(), owners.c_str(), platform::ShellWord(platform::UserName(account.uid)).c_str(),
                      word.c_str()));
}

}  // namespace

std::string CTarvikMVANEApp::FindForeignOwners(const platform::ServiceAccount& account) {
    const std::string user = platform::UserName(account.uid);
    const std::string owners =
        account.uid == 0 ? "not to root, the service's user" : "neither to root nor to the service's user " + user;
    std::vector<std::string> found;
    auto note = [&](const char* what, const std::string& path, const struct stat& st, bool folder) {
        if (st.st_uid == 0 || st.st_uid == account.uid)
            return;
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
        platform::PathDistrust distrust;
        if (!platform::OpenThroughRootsFolders(way, reached, refused, &distrust) && errno == EPERM)
            Add(found, WayRefusal(distrust));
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
    // The drop folder the service will watch: the configuration's, else the mail server's. A configuration that
    // cannot be read names no mailbox folders; the start says why.
    const std::string mailServerDrop = m_DropFolder.empty() ? CUtility::GetIISDropDirectory() : m_DropFolder;
    platform::XmlDocument doc;
    const bool configRead = doc.LoadFile(m_SettingsFolder + "TarvikMailvane.config");
    const std::string drop = configRead ? ConfiguredStoreFolder(doc, mailServerDrop) : mailServerDrop;
    CheckDropFolderWay(drop, account, owners, found);
    if (configRead) {
        for (const ConfiguredMailbox& mailbox : ConfiguredMailboxes(doc, mailServerDrop)) {
            // The entry as it lies: a link in a mailbox folder's place is its maker's, whatever it leads to.
            struct stat st {};
            if (::lstat(platform::WithoutSlash(mailbox.folder).c_str(), &st) == 0)
                note("the mailbox folder", mailbox.folder, st, S_ISDIR(st.st_mode));
        }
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
