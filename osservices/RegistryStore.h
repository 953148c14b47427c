#pragma once
// The registry's one file, places::RegistryStore(). Reads take a shared flock on the lock file beside it
// ("registry.reg.lock"); changes take an exclusive one, read the file afresh, change it and write it through a
// temporary file, fsync and rename, so concurrent writers in any process lose nothing and a reader never sees a
// half-written file.
//
// Because a root service takes its settings folder from the store, a store or folder that is writable by group
// or others, or owned by anyone but this user or root, is refused (access denied) with the reason on the debugger
// output. The folder is created 0755 (it is var/lib/tarvikmailvane, which holds the service database too); the
// store itself is always written 0600. A store that cannot be parsed is refused (invalid data) and never
// overwritten, so a hand edit gone wrong loses nothing.
#include <cstdint>
#include <functional>
#include <memory>

#include "osservices/RegistryText.h"

namespace platform {

// Reads the store. A store (or folder) that does not exist reads as empty. Results: 0, 5 (refused), 13
// (malformed) or the Win32 number of a file error.
uint32_t LoadRegistryStore(std::shared_ptr<const RegistryHive>& hive);

// Changes the store in one transaction: `change` receives the current contents, alters them, sets `changed`
// when it did and returns a Win32 result. The store is written (and created when missing) only when the change
// succeeds and reports a change. On success `result` (when given) receives the contents as they now stand.
using RegistryChange = std::function<uint32_t(RegistryHive& hive, bool& changed)>;
uint32_t UpdateRegistryStore(const RegistryChange& change, std::shared_ptr<const RegistryHive>* result);

}  // namespace platform
