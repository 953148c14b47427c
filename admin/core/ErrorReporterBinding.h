#pragma once
// The administration program's binding of the exception reporter library, "libTarvikErrorReporting.so" in the
// program folder. Loading it is what installs the reporter; the program then sets the report flags and the report
// folder through the library's exports. The library is loaded by its absolute path only, never through the
// library search path, so nothing but the file beside the program can take its place.
//
// Threads: the user-interface thread, at start-up and at the end; PrepareThisThread on any thread. The binding owns
// the library handle and closes it when it goes (or through Unload). The thread-stack entry point of the bound
// library is also kept process-wide, under a lock that Unload takes too, so that no thread calls into a library
// that is being unloaded.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/SharedLibrary.h"

namespace admin {

class CErrorReporterBinding {
  public:
    // The library's file name in the program folder.
    static constexpr const char* kFileName = "libTarvikErrorReporting.so";
    // The flags the program sets: the library's defaults and the variables of each module.
    static constexpr uint32_t kProgramFlags = 0xFF7F;

    using SetFlagsFunction = int (*)(uint32_t flags);
    using GetFlagsFunction = uint32_t (*)();
    using SetDirectoryFunction = int (*)(const char* directory);
    using GetDirectoryFunction = const char* (*)();
    using SetThreadStackFunction = int (*)();

    CErrorReporterBinding() = default;
    ~CErrorReporterBinding();
    CErrorReporterBinding(const CErrorReporterBinding&) = delete;
    CErrorReporterBinding& operator=(const CErrorReporterBinding&) = delete;

    // Loads the library from `programFolder` (ending in '/'); false with the loader's reason in `error` when it
    // cannot be loaded. When all three setters' and getters' entry points are there, they are bound.
    bool Load(const std::string& programFolder, std::string& error);
    bool IsLoaded() const { return m_Library.IsOpen(); }
    // Whether the entry points the program calls were all found.
    bool HasEntryPoints() const { return m_SetFlags && m_GetFlags && m_SetDirectory; }

    // Sets the flags and the report folder; false when the library or an entry point is missing.
    bool Configure(uint32_t flags, const std::string& directory);
    // The library's current settings (0 and "" without the library).
    uint32_t GetFlags() const;
    std::string GetDirectory() const;

    // Closes the library; false with the loader's reason in `error` when that fails. The handle is gone either way.
    bool Unload(std::string& error);

    // Gives the calling thread the reporter's alternate signal stack, so that a stack overflow on it is reported
    // too: every thread the program starts itself calls it first thing. Does nothing while no reporter is loaded.
    // Threads that Qt and other libraries start on their own go without (errorreporting/ErrorReportingApi.h).
    static void PrepareThisThread();

  private:
    platform::SharedLibrary m_Library;
    SetFlagsFunction m_SetFlags = nullptr;
    GetFlagsFunction m_GetFlags = nullptr;
    SetDirectoryFunction m_SetDirectory = nullptr;
    GetDirectoryFunction m_GetDirectory = nullptr;

    // The loaded library's thread-stack entry point, and the binding that loaded it.
    static std::mutex s_ThreadStackMutex;
    static SetThreadStackFunction s_SetThreadStack;
    static const CErrorReporterBinding* s_ThreadStackOwner;
};

}  // namespace admin
