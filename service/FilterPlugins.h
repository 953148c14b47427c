#pragma once
// CFilterPlugins: the loader of filter plug-ins, shared libraries in the folder "plugins" of the program folder
// whose names end in ".so" and contain "filter" (both in any case), each exporting GetTemplatePluginInfo
// (service/TemplatePluginInfo.h). It keeps the loaded plug-ins in a singly linked list, newest first, finds one by
// name and unloads them all. Nothing in the running service loads plug-ins yet.
//
// A plug-in runs as part of the service, so only code that the machine's administrator (or the service's own
// user) put there is loaded: the library must be a regular file (not a link) and it and every folder above it
// owned by root or by this user and writable by neither group nor others, sticky folders such as /tmp excepted
// (platform/TrustedPlace.h). Libraries are opened by absolute path only.
//
// Threads: the owner's; no locks. The loader owns the list, each record its library; the descriptors belong to the
// plug-ins and are valid while their records exist. The log writer must outlive the loader. Every log line goes
// to the receive log at level 1.
#include <memory>
#include <string>

#include "platform/SharedLibrary.h"
#include "service/TemplatePluginInfo.h"

class CLogging;

// One loaded plug-in.
struct CPluginRecord {
    const tagTemplatePluginInfo* pInfo = nullptr;
    GetTemplatePluginInfoFunction pGetInfo = nullptr;
    platform::SharedLibrary Module;
    std::string Path;
    std::unique_ptr<CPluginRecord> pNext;
};

class CFilterPlugins {
  public:
    // `programFolder` ends in '/'.
    CFilterPlugins(CLogging& log, std::string programFolder);
    // Unloads what is still loaded.
    ~CFilterPlugins();
    CFilterPlugins(const CFilterPlugins&) = delete;
    CFilterPlugins& operator=(const CFilterPlugins&) = delete;

    // Loads every matching library of the plug-in folder; true when at least one loaded. Does nothing (false) while
    // plug-ins are loaded.
    bool LoadPlugins();
    // Loads one library by its absolute path and puts it at the front of the list; false when it is refused, does
    // not load, or its descriptor fails the checks.
    bool LoadPlugin(const char* path);
    // Runs each plug-in's clean-up, closes its library and empties the list.
    void UnloadPlugins();
    // The same as UnloadPlugins.
    void ReleasePlugins() { UnloadPlugins(); }
    // The first record whose descriptor's name is exactly `name`, or null.
    const CPluginRecord* FindPlugin(const char* name) const;

    // The newest record, or null.
    const CPluginRecord* First() const { return m_pFirst.get(); }
    // The folder searched: "<program folder>plugins".
    std::string PluginFolder() const;

  private:
    void Log(const std::string& text);

    CLogging& m_Log;
    std::string m_ProgramFolder;
    std::unique_ptr<CPluginRecord> m_pFirst;
};
