#pragma once
// Copying and comparing what two open files hold without holding either in memory: the kernel copies where it can
// (copy_file_range), else the bytes go through a small buffer.
#include <cstdint>

namespace platform {

// Appends `length` bytes of `from`, starting at its offset `at` (fewer when it ends sooner), to `to` at its offset
// `written`, which grows by the bytes written; the descriptors' own offsets are not used. False with errno set on a
// read or write error.
bool CopyFileBytes(int from, uint64_t at, uint64_t length, int to, uint64_t& written);

// The same, but every LF that no CR precedes is written as CR LF (a CR LF or a lone CR stays as it is), so more may
// be written than is read; the bytes go through a small buffer. The byte before `at` counts as no CR: a run starts
// at the start of a line.
bool CopyFileBytesCrLf(int from, uint64_t at, uint64_t length, int to, uint64_t& written);

// Ends the `written` bytes of `to`, the last of which is `last`, with a line end: an LF after a last CR, a CR LF
// after any other last byte but an LF; an empty file stays empty. `written` grows by what is added. False with errno
// set.
bool EndWithLineEnd(int to, char last, uint64_t& written);

// Whether the two files hold the same bytes (read from their starts; the offsets are not used). False on a read
// error too.
bool SameFileBytes(int a, int b);

}  // namespace platform
