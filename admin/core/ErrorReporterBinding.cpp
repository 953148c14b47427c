/*
 * Loads the error-reporting shared library from an absolute path in the program folder, binds its
 * flag and directory setters and getters, and publishes its thread-stack entry point in
 * process-wide statics. Configure, GetFlags and GetDirectory give false, 0 or "" until Load has
 * bound the entry points. One mutex guards the static pointer and its owner; PrepareThisThread
 * holds it during the call and Unload holds it through the close, so no thread calls into a
 * library being closed.
 */
#include "admin/core/ErrorReporterBinding.h"

namespace admin {

std::mutex CErrorReporterBinding::s_ThreadStackMutex;
CErrorReporterBinding::SetThreadStackFunction CErrorReporterBinding::s_SetThreadStack = nullptr;
const CErrorReporterBinding* CErrorReporterBinding::s_ThreadStackOwner = nullptr;

CErrorReporterBinding::~CErrorReporterBinding() {
    std::string ignored;
    Unload(ignored);
}

bool CErrorReporterBinding::Load(const std::string& programFolder, std::string& error) {
    // An open library returns true at once, without binding again and without touching `error`.
    if (m_Library.IsOpen())
        return true;
    // The folder is taken as ending in '/', since the file name is appended directly: "/opt/app/"
    // names the library inside it.
    if (programFolder.empty() || programFolder.front() != '/') {
        error = "the program folder is not known";
        return false;
    }
    const std::string path = programFolder + kFileName;
    if (!m_Library.Open(path, error))
        return false;
    m_SetFlags = m_Library.Bind<SetFlagsFunction>("SetEXCPTHDLRFlags");
    m_GetFlags = m_Library.Bind<GetFlagsFunction>("GetEXCPTHDLRFlags");
    m_SetDirectory = m_Library.Bind<SetDirectoryFunction>("SetEXCPTHDLRDirectory");
    m_GetDirectory = m_Library.Bind<GetDirectoryFunction>("GetEXCPTHDLRDirectory");
    // A later Load by another binding takes the owner over, and then only that binding's Unload
    // clears the pointer.
    if (auto setThreadStack = m_Library.Bind<SetThreadStackFunction>("SetEXCPTHDLRThreadStack")) {
        std::lock_guard<std::mutex> lock(s_ThreadStackMutex);
        s_SetThreadStack = setThreadStack;
        s_ThreadStackOwner = this;
    }
    return true;
}

bool CErrorReporterBinding::Configure(uint32_t flags, const std::string& directory) {
    // The directory getter is not required here, so Configure can succeed while GetDirectory still
    // returns "".
    if (!m_Library.IsOpen() || !HasEntryPoints())
        return false;
    m_SetFlags(flags);
    m_SetDirectory(directory.c_str());
    return true;
}

uint32_t CErrorReporterBinding::GetFlags() const {
    return m_GetFlags ? m_GetFlags() : 0;
}

std::string CErrorReporterBinding::GetDirectory() const {
    const char* text = m_GetDirectory ? m_GetDirectory() : nullptr;
    return text ? text : "";
}

bool CErrorReporterBinding::Unload(std::string& error) {
    std::lock_guard<std::mutex> lock(s_ThreadStackMutex);
    // A binding that did not publish the pointer leaves it to the one that did.
    if (s_ThreadStackOwner == this) {
        s_SetThreadStack = nullptr;
        s_ThreadStackOwner = nullptr;
    }
    m_SetFlags = nullptr;
    m_GetFlags = nullptr;
    m_SetDirectory = nullptr;
    m_GetDirectory = nullptr;
    return m_Library.Close(&error);
}

void CErrorReporterBinding::PrepareThisThread() {
    std::lock_guard<std::mutex> lock(s_ThreadStackMutex);
    if (s_SetThreadStack)
        s_SetThreadStack();
}

}  // namespace admin
