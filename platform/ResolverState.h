#pragma once
// The resolver's state as res_ninit reads it from the system's configuration, closed when it goes; for this
// folder's DNS lookups and host information only. One owner per use, on the thread that uses it.
#include <resolv.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

class Resolver {
  public:
    Resolver() : m_State(std::make_unique<struct __res_state>()) {
        std::memset(m_State.get(), 0, sizeof(*m_State));
        errno = 0;
        m_Ready = ::res_ninit(m_State.get()) == 0;
        if (!m_Ready)
            m_Error = errno != 0 ? errno : ENOENT;
    }
    ~Resolver() { ::res_nclose(m_State.get()); }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    bool Ready() const { return m_Ready; }
    // Why the state could not be set up (an errno value); 0 when it was.
    int Error() const { return m_Error; }
    struct __res_state* Get() {
        return m_State.get();
    }

  private:
    std::unique_ptr<struct __res_state> m_State;
    bool m_Ready = false;
    int m_Error = 0;
};

}  // namespace platform
