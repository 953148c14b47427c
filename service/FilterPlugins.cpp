/*
 * Loads filter plug-ins. LoadPlugins gathers the matching names of the plug-in folder and hands
 * each absolute path to LoadPlugin. LoadPlugin refuses the library unless the path check, the
 * trust checks, opening, binding GetTemplatePluginInfo and the descriptor's checks all pass in
 * that order, and then links the record at the list's head. UnloadPlugins takes records off the
 * head one at a time, FindPlugin walks the same list from head to tail, and the outcome of each
 * load, refusal and unload is logged.
 */
#include "service/FilterPlugins.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/StringSearch.h"
#include "platform/AsciiCase.h"
#include "platform/FolderStream.h"
#include "platform/PathText.h"
#include "platform/TrustedPlace.h"

namespace {

constexpr LogLevel kPluginLogLevel = LogLevel::Basic;

// The part after the last dot must be "so" in any case, and "filter" may stand anywhere:
// "MailFilter.SO" is taken, but "filter.so.1" is not (its last part is "1"), nor is a name without
// a dot.
bool IsPluginFileName(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && platform::EqualNoCase(std::string_view(name).substr(dot + 1), "so") &&
           FindNoCasePos(name, "filter") != std::string::npos;
}

// A descriptor counts only if at least one of its filter entry points is set.
bool HasFilterEntry(const tagTemplatePluginInfo& info) {
    return std::any_of(std::begin(info.FilterEntries), std::end(info.FilterEntries),
                       [](TemplatePluginEntry entry) { return entry != nullptr; });
}

}  // namespace

CFilterPlugins::CFilterPlugins(CLogging& log, std::string programFolder)
    : m_Log(log), m_ProgramFolder(std::move(programFolder)) {}

CFilterPlugins::~CFilterPlugins() {
    UnloadPlugins();
}

void CFilterPlugins::Log(const std::string& text) {
    m_Log.WriteOldLogEntry(LOG_RECEIVE, text, kPluginLogLevel);
}

std::string CFilterPlugins::PluginFolder() const {
    return m_ProgramFolder + "plugins";
}

bool CFilterPlugins::LoadPlugins() {
    // A loaded list stays as it is; UnloadPlugins must run before a second load.
    if (m_pFirst)
        return false;
    const std::string folder = PluginFolder();
    // Names sorted, so the order of loading does not depend on the file system.
    std::vector<std::string> names;
    platform::FolderStream dir(folder);
    while (const dirent* entry = dir.Next()) {
        std::string name = entry->d_name;
        if (IsPluginFileName(name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    bool any = false;
    for (const std::string& name : names) {
        // The name as it stands: file names are case-sensitive here.
        const std::string path = folder + "/" + name;
        // A failed library is logged and skipped, and the others still load.
        if (LoadPlugin(path.c_str())) {
            Log(Format("loading plugin : %s successful", path.c_str()));
            any = true;
        } else {
            Log(Format("Error on loading plugin : %s ", path.c_str()));
        }
    }
    return any;
}

bool CFilterPlugins::LoadPlugin(const char* path) {
    const std::string file = path ? path : "";
    std::string reason;
    // A null path becomes empty and is refused here like a relative one.
    if (file.empty() || file.front() != '/') {
        Log(Format("plugin %s refused: the path is not absolute", file.c_str()));
        return false;
    }
    // The library and every folder above it must be beyond the reach of other users.
    if (!platform::CheckTrustedFolders(platform::ParentFolder(file), reason) ||
        !platform::CheckTrustedFile(file, reason)) {
        Log(Format("plugin %s refused: %s", file.c_str(), reason.c_str()));
        return false;
    }

    // The record belongs to this unique_ptr until it joins the list, so each refusal below frees
    // it. Once the library is open, it is closed explicitly before each such return.
    auto record = std::make_unique<CPluginRecord>();
    if (!record->Module.Open(file, reason)) {
        Log(Format("can not load plugin lib %s", file.c_str()));
        Log(Format("plugin loader: %s", reason.c_str()));
        return false;
    }
    record->pGetInfo = record->Module.Bind<GetTemplatePluginInfoFunction>("GetTemplatePluginInfo");
    if (!record->pGetInfo) {
        record->Module.Close();
        Log(Format("can not get plugin template lib %s", file.c_str()));
        return false;
    }
    const tagTemplatePluginInfo* info = record->pGetInfo();
    if (!info || !info->MainEntry || !info->Entry || !HasFilterEntry(*info)) {
        record->Module.Close();
        Log(Format("cannot get plugin info %s", file.c_str()));
        return false;
    }
    if (info->InitFailure) {
        record->Module.Close();
        Log(Format("can not init plugin  %s", file.c_str()));
        return false;
    }
    if (info->InterfaceVersion != TEMPLATE_PLUGIN_INTERFACE_VERSION) {
        Log(Format("incorrect plugin version %s : %d need %d", file.c_str(), static_cast<int>(info->InterfaceVersion),
                   TEMPLATE_PLUGIN_INTERFACE_VERSION));
        record->Module.Close();
        return false;
    }
    record->pInfo = info;
    record->Path = file;
    // The new record takes the old head as its successor, so the newest plug-in comes first and
    // FindPlugin prefers it over an older one of the same name.
    record->pNext = std::move(m_pFirst);
    m_pFirst = std::move(record);
    return true;
}

void CFilterPlugins::UnloadPlugins() {
    while (m_pFirst) {
        // The head is unlinked before its Cleanup runs, and Cleanup runs before Close because its
        // code lies in that library.
        std::unique_ptr<CPluginRecord> record = std::move(m_pFirst);
        m_pFirst = std::move(record->pNext);
        Log(Format("unloading plugin : %s successful", record->Path.c_str()));
        if (record->pInfo && record->pInfo->Cleanup)
            record->pInfo->Cleanup();
        record->Module.Close();
    }
}

const CPluginRecord* CFilterPlugins::FindPlugin(const char* name) const {
    if (!name)
        return nullptr;
    for (const CPluginRecord* record = m_pFirst.get(); record; record = record->pNext.get()) {
        // The name may fill its field without a terminating NUL; it is never read past the field.
        const std::string_view own(record->pInfo->Name, strnlen(record->pInfo->Name, sizeof record->pInfo->Name));
        // The whole name must match, case included: a descriptor named "abc" does not match
        // "abcd".
        if (own == name)
            return record;
    }
    return nullptr;
}
