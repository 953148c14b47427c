#pragma once
// The sweep: every few minutes the whole store folder is looked at and each .eml file written within the last
// hour is handed to the mail file processing. It catches files whose change went unnoticed (lost changes, the
// service paused) or whose first filing failed. The first sweep after a start offers every file whatever its age
// (mail that waited through an outage), and a file kept by a passing failure (no space, a mailbox that could not
// take it, a writer that still had it open) is offered at every sweep until it is filed; only a file that names no
// account (or cannot be read whole) is offered for an hour, then left.
//
// The sweep thread is CStoreWatch::StoreSweepThreadProc (defined in StoreSweep.cpp): a sweep at once, then one after
// each pause, until the workers' stop signal is raised.
#include <ctime>
#include <string>

class CAccountsManager;
class CStoreWatch;

// The time the sweep measures the hour back from: `now`, or the last-write time of an account's default mailbox
// folder in the store folder when that is later.
time_t GetLastMailboxWriteTime(const CAccountsManager& accounts, const std::string& storeFolder, time_t now);

// ProcessFolder's results, as the system numbers them.
enum : int { FOLDER_SWEPT = 0, FOLDER_MISSING = 1 };

// One sweep of `folder`: every regular .eml file directly in it whose last write is not earlier than one hour
// before `reference` is offered to the processing, and with `everyFile`, or when the processing waits for it, any
// other too; files still open for writing are left for later. Filing records whose drop file is gone are removed,
// and so are the hidden copies in the mailbox folders that no filing owns any more.
// Stops early when the watch should end. FOLDER_MISSING when the folder does not exist, else FOLDER_SWEPT.
int ProcessFolder(CStoreWatch& watch, const std::string& folder, time_t reference, bool everyFile = false);
