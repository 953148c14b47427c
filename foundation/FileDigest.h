#pragma once
// Digests through OpenSSL's EVP interface, shared by the MD5 and SHA-256 file digests: a file is read to its end
// in large blocks, whatever its size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The digest of the file's bytes by the EVP algorithm named (e.g. "MD5", "SHA256") as upper-case hex digits, or an
// empty text when the file cannot be opened or read, or the algorithm is not available.
std::string DigestFileHex(const char* algorithm, const std::string& path);

// The same for everything an open descriptor holds, read from its start with pread whatever its offset (which is
// left as it was); empty on a read error.
std::string DigestDescriptorHex(const char* algorithm, int fd);
// The same for the first `length` bytes (fewer when the file ends sooner); each block read is also handed to `each`
// (may be empty), so that one read of a large file serves the digest and a look at its bytes.
std::string DigestDescriptorHex(const char* algorithm, int fd, uint64_t length,
                                const std::function<void(const char*, size_t)>& each);

// The same for bytes in memory.
std::string DigestBytesHex(const char* algorithm, const void* data, size_t length);

// Two hex digits per byte, high half first.
std::string BytesToHex(const uint8_t* bytes, size_t length, bool upperCase);
