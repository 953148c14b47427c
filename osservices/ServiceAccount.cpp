/*
 * Maps a service record's account name to a Linux user and answers group-membership questions
 * through the reentrant passwd and group lookups. NormalizeServiceAccount runs first, so the
 * system account resolves to the current effective user and group and keeps system set.
 */
#include "osservices/ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "platform/ErrorText.h"

namespace platform {

std::string NormalizeServiceAccount(const std::string& account) {
    std::string name = account;
    // Strips only a leading ".\", so ".\LocalSystem" also names the system account; the
    // case-insensitive compare accepts "localsystem" as well.
    if (name.rfind(".\\", 0) == 0)
        name.erase(0, 2);
    if (::strcasecmp(name.c_str(), "LocalSystem") == 0)
        return {};
    return name;
}

uint32_t ResolveServiceAccount(const std::string& account, ServiceAccount& out) {
    // Reset first so a failed lookup leaves no fields from an earlier call.
    out = ServiceAccount();
    std::string name = NormalizeServiceAccount(account);
    if (name.empty()) {
        out.uid = ::geteuid();
        out.gid = ::getegid();
        return 0;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A lookup error and a missing user both report kInvalidServiceAccount.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return win32::kInvalidServiceAccount;
    out.system = false;
    out.name = found->pw_name;
    out.uid = found->pw_uid;
    out.gid = found->pw_gid;
    // A null home directory becomes "/".
    out.home = found->pw_dir ? found->pw_dir : "/";
    return 0;
}

bool UserInGroup(uid_t uid, gid_t gid, const std::string& group) {
    if (group.empty())
        return false;
    std::vector<char> buf(16384);
    ::group gr{};
    ::group* foundGroup = nullptr;
    if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &foundGroup) != 0 || !foundGroup)
        return false;
    gid_t wanted = foundGroup->gr_gid;
    // The cheapest test comes first: the given primary gid, then the passwd primary gid, then the
    // full supplementary list.
    if (gid == wanted)
        return true;
    std::vector<char> pwBuf(16384);
    passwd pw{};
    passwd* user = nullptr;
    if (::getpwuid_r(uid, &pw, pwBuf.data(), pwBuf.size(), &user) != 0 || !user)
        return false;
    if (user->pw_gid == wanted)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 slots are too few, getgrouplist returns -1 and sets count to the number needed, so
    // one resize and retry suffices.
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == wanted)
            return true;
    return false;
}

}  // namespace platform
