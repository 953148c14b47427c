// The configuration reader on the bytes of "TarvikMailvane.config". The reader makes the data folder of every
// account it reads; here mkdir is confined to the fuzzer's own folder, so that no input makes folders elsewhere.
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/ServerConfig.h"
#include "foundation/TasksManager.h"

namespace {
bool g_Confined = false;
}  // namespace

// Takes the place of the C library's mkdir for the whole program.
extern "C" int mkdir(const char* path, mode_t mode) {
    if (g_Confined) {
        const std::string& root = fuzzsupport::Folder();
        if (std::strncmp(path, root.c_str(), root.size()) != 0 || path[root.size()] != '/' ||
            std::strstr(path, "/..")) {
            errno = EACCES;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_mkdir, path, mode));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string settings = fuzzsupport::Folder() + "/settings/";
    static const std::string drop = fuzzsupport::Folder() + "/drop/";
    static const bool made = ::mkdir(settings.c_str(), 0700) == 0 && ::mkdir(drop.c_str(), 0700) == 0;
    if (!made)
        __builtin_trap();
    fuzzsupport::WriteBytes(settings + "TarvikMailvane.config", data, size);

    CServerConfig config;
    CAccountsManager accounts;
    CTasksManager tasks;
    ConfigLoadContext context;
    context.SettingsFolder = settings;
    context.DropFolder = drop;
    context.ComputerName = "fuzzhost";
    context.Accounts = &accounts;
    context.Tasks = &tasks;
    context.Now = 1700000000;
    g_Confined = true;
    config.LoadServiceScheduleXML(context);
    g_Confined = false;
    return 0;
}
