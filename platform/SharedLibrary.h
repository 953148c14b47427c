#pragma once
// An open shared library with one owner: it moves, it is never copied, and the owner's going closes it. Libraries
// are opened by absolute path only, never through the library search path, so nothing but the file named can take
// their place. Symbols are bound at once (RTLD_NOW) and kept to the library (RTLD_LOCAL).
//
// Any thread may own one; it is not meant to be shared between threads without the owner's own lock.
#include <string>

namespace platform {

class SharedLibrary {
  public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;

    // Opens the library at `path` (closing one held before); false with the loader's reason in `error`. A path
    // that is not absolute is refused.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_Handle != nullptr; }
    // The address of an exported symbol, or null (also when no library is open).
    void* Symbol(const char* name) const;
    template <typename Function>
    Function Bind(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }
    // Closes the library; false with the loader's reason in `error` (may be null) when that fails. The handle is
    // gone either way.
    bool Close(std::string* error = nullptr);

  private:
    void* m_Handle = nullptr;
};

}  // namespace platform
