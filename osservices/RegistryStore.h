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
//
// The store is root's alone, yet a service that runs as a user of its own must learn where its settings folder is
// (the value "0099BP" of HKEY_LOCAL_MACHINE\SOFTWARE\QUORVEL\ZER3IREDAZI\V1), and must not be able to move it. So
// every write of the store also writes the published copy, places::PublishedRegistry() beside it: that one value
// alone (nothing else of the store, which may hold what other users must not read), mode 0644, in the same REGEDIT4
// form. It is written before the store and put back when the store cannot be written, so the two never disagree
// about a change that was made. A reader that may not read the store reads the copy (LoadPublishedRegistry).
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

// Reads the published copy, with the same checks as the store. A copy that does not exist gives 3 (path not
// found): it says nothing, not even that there is no value.
uint32_t LoadPublishedRegistry(std::shared_ptr<const RegistryHive>& hive);

// Writes the published copy from the store as it stands, when it differs (a store written before there was a copy,
// or edited by hand). 0 or the Win32 result.
uint32_t PublishRegistryStore();

}  // namespace platform
