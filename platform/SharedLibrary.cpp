/*
 * Owns one handle from dlopen. Open closes any library held before and loads only by absolute
 * path; a move hands the handle over and leaves the source empty; the destructor and Close both
 * release it with dlclose.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

namespace {

// dlerror gives null when the loader has no error pending, so a fixed text stands in.
std::string LoaderError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

}  // namespace

SharedLibrary::~SharedLibrary() {
    Close();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : m_Handle(std::exchange(other.m_Handle, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        m_Handle = std::exchange(other.m_Handle, nullptr);
    }
    return *this;
}

bool SharedLibrary::Open(const std::string& path, std::string& error) {
    Close();
    if (path.empty() || path.front() != '/') {
        error = "the library path " + path + " is not absolute";
        return false;
    }
    m_Handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_Handle) {
        error = LoaderError();
        return false;
    }
    return true;
}

void* SharedLibrary::Symbol(const char* name) const {
    return m_Handle && name ? ::dlsym(m_Handle, name) : nullptr;
}

bool SharedLibrary::Close(std::string* error) {
    // The handle is cleared before dlclose runs, so after a failed close the object is still empty
    // and a second Close returns true.
    void* handle = std::exchange(m_Handle, nullptr);
    if (!handle)
        return true;
    if (::dlclose(handle) != 0) {
        if (error)
            *error = LoaderError();
        return false;
    }
    return true;
}

}  // namespace platform
