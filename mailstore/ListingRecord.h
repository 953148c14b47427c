#pragma once
// The record of what a mailbox folder's last listing showed: the names of the files it listed, in their order, and
// the names of files a listing showed that have gone since (the latest kMaxGoneNames). A listing (MailBox.h) lists
// the recorded names that are still there first, in that order, and only then mail that no listing has shown, so a
// message once listed keeps its place until it is deleted, whatever is moved, copied or restored into the folder
// meanwhile. A file of a gone name that is there again (moved out and back, restored from a backup) was put there by
// hand: it arrives when it is put there, whatever time it brings along, after everything listed before it.
//
// The record lies beside the folder, not in it: in the service's own record folder (".filing" in the drop folder,
// the service user's alone, made at start, MailFileProcessor.h), under a name drawn from the mailbox folder's path.
// So it stays with the account whatever is done to the folder by hand: a folder moved aside and made anew (a start
// that finds it another user's), files moved back, a folder restored from a backup. It goes with the record folder
// at a hand-over between root and the service's user. Only the service's user writes there; each record is replaced
// whole (written, synced, renamed), so a kill at any moment leaves the old record or the new one.
//
// Threads: plain functions on what they are handed; any thread.
#include <string>
#include <vector>

// The record's name in the record folder for the mailbox folder `mailFolder` (as the configuration names it, with or
// without its trailing '/'): "listed-" and 32 hex digits.
std::string ListingRecordName(const std::string& mailFolder);
// Whether a name in the record folder is of the form ListingRecordName gives.
bool IsListingRecordName(const std::string& name);

// What a record holds.
struct ListingRecord {
    // How many gone names a record keeps, the latest.
    static constexpr size_t kMaxGoneNames = 512;

    std::vector<std::string> listed;  // what the last listing showed, in its order
    std::vector<std::string> gone;    // names listed once and gone since, the latest last

    bool operator==(const ListingRecord& other) const = default;
};

// Reads the record of `mailFolder` from the open record folder `records`. False (and `record` empty) when there is
// none, or what stands there is no record of that folder.
bool ReadListingRecord(int records, const std::string& mailFolder, ListingRecord& record);

// Replaces the record of `mailFolder` in the open record folder `records` with `record`, whole. False with errno set
// when it could not; the old record is then as it was.
bool WriteListingRecord(int records, const std::string& mailFolder, const ListingRecord& record);
