#include "admin/core/ErrorReporterBinding.h"

#include <dlfcn.h>

namespace admin {

namespace {

std::string LoaderError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

template <typename Function>
Function Bind(void* handle, const char* name) {
    return reinterpret_cast<Function>(::dlsym(handle, name));
}

}  // namespace

CErrorReporterBinding::~CErrorReporterBinding() {
    std::string ignored;
    Unload(ignored);
}

bool CErrorReporterBinding::Load(const std::string& programFolder, std::string& error) {
    if (m_Handle)
        return true;
    if (programFolder.empty() || programFolder.front() != '/') {
        error = "the program folder is not known";
        return false;
    }
    const std::string path = programFolder + kFileName;
    m_Handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_Handle) {
        error = LoaderError();
        return false;
    }
    m_SetFlags = Bind<SetFlagsFunction>(m_Handle, "SetEXCPTHDLRFlags");
    m_GetFlags = Bind<GetFlagsFunction>(m_Handle, "GetEXCPTHDLRFlags");
    m_SetDirectory = Bind<SetDirectoryFunction>(m_Handle, "SetEXCPTHDLRDirectory");
    m_GetDirectory = Bind<GetDirectoryFunction>(m_Handle, "GetEXCPTHDLRDirectory");
    return true;
}

bool CErrorReporterBinding::Configure(uint32_t flags, const std::string& directory) {
    if (!m_Handle || !HasEntryPoints())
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
    if (!m_Handle)
        return true;
    void* handle = m_Handle;
    m_Handle = nullptr;
    m_SetFlags = nullptr;
    m_GetFlags = nullptr;
    m_SetDirectory = nullptr;
    m_GetDirectory = nullptr;
    if (::dlclose(handle) != 0) {
        error = LoaderError();
        return false;
    }
    return true;
}

}  // namespace admin
