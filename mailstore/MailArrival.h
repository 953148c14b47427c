#pragma once
// When a mail file arrived in its mailbox folder: the order of a POP3 listing (MailBox.h).
//
// A file arrives when it gets its name in the folder. The kernel notes that moment as the file's change time, but
// moves it again at every later change of owner or mode, and a hand-over of the mailbox folder to another user and
// back changes every file at once. So the moment is kept on the file itself, as its modification time, which a
// change of owner or mode and a rename leave as they are: filing keeps it on each copy right after the rename that
// names it, and the listing keeps it on a listed file that came in by other means (moved or copied into the folder by
// hand) when it first lists it. A modification time that holds an arrival carries a mark in its nanoseconds, drawn
// from the folder, the file's name and the time itself; a file moved or copied in with a time it had elsewhere (`mv`,
// `cp -p`) has no such mark, so it is not taken for mail that arrived long ago: until the listing keeps its arrival
// on it, its arrival is its change time, the moment it was put there. A file whose modification time is set anew
// (written to, or touched) arrives anew.
//
// Arrivals are kept to the millisecond; the listing orders files of one millisecond by name.
//
// Threads: plain functions on what they are handed; any thread.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

struct MailArrival {
    int64_t milliseconds = 0;  // since the epoch
    bool kept = false;         // kept on the file; else its change time
};

// The arrival of the file `name`, whose status is `st`, in the folder whose inode is `folderInode`. `putBack`: the
// file was listed once, went, and is there again (ListingRecord.h), put back by hand with the time it had kept here
// (moved out and back, restored from a backup): it arrives when it was put there, its change time, whatever it holds.
MailArrival ArrivalOf(ino_t folderInode, const std::string& name, const struct stat& st, bool putBack = false);

// Whether this process may keep an arrival on a file of that status: its own, or any file for root.
bool MayKeepArrival(const struct stat& st);

// Keeps `milliseconds` as the arrival of the file `name` in the open folder `folderFd` (of inode `folderInode`): it
// must be a regular file, and the one of inode `fileInode`. Its access time stays. False with errno set (EPERM: the
// file is another user's; ESTALE: the name no longer names that file).
bool KeepArrival(int folderFd, ino_t folderInode, const std::string& name, ino_t fileInode, int64_t milliseconds);

// Keeps the arrival of the file `name` in the open folder `folderFd` on it, unless it holds one: its change time,
// which for a copy just named is that of the rename. False with errno set.
bool KeepArrivalOf(int folderFd, const std::string& name);
