#pragma once
// Copying and comparing what two open files hold without holding either in memory: the kernel copies where it can
// (copy_file_range), else the bytes go through a small buffer.
#include <cstdint>

namespace platform {

// Copies the first `length` bytes of `from` (fewer when it ends sooner) to `to` from its start; the descriptors'
// offsets are not used. `copied` receives the number of bytes copied. False with errno set on a read or write error.
bool CopyFileBytes(int from, int to, uint64_t length, uint64_t& copied);

// The same, but every LF that no CR precedes is written as CR LF (a CR LF or a lone CR stays as it is), so `to`
// may grow longer than `length`; the bytes go through a small buffer. `copied` receives the number of bytes of
// `from` copied.
bool CopyFileBytesCrLf(int from, int to, uint64_t length, uint64_t& copied);

// Whether the two files hold the same bytes (read from their starts; the offsets are not used). False on a read
// error too.
bool SameFileBytes(int a, int b);

}  // namespace platform
