#pragma once
// The Linux user a service runs as, named by the account of its record.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

struct ServiceAccount {
    bool system = true;  // no account: the service runs as its supervisor's user
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The stored form of an account: empty for the system account ("LocalSystem", ".\LocalSystem"), a local account
// written ".\name" as name; other names unchanged.
std::string NormalizeServiceAccount(const std::string& account);

// Looks the account up; kInvalidServiceAccount (1057) when no such user exists.
uint32_t ResolveServiceAccount(const std::string& account, ServiceAccount& out);

// True when the user `uid` (primary group `gid`) belongs to the group named `group`.
bool UserInGroup(uid_t uid, gid_t gid, const std::string& group);

}  // namespace platform
