/*
 * Hashes bytes in memory, an open descriptor, or a file named by path through OpenSSL's EVP
 * digests, and turns the result into hex. Hasher fetches the algorithm and sets up a context when
 * it is built. Once that setup fails, Update and FinalHex give failure, so each caller returns an
 * empty text. DigestFileHex opens the file and passes the descriptor to DigestDescriptorHex. That
 * function reads with pread in blocks of at most kReadSize bytes and can also hand each block to a
 * callback.
 */
#include "foundation/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/HexDigit.h"
#include "platform/RegularFile.h"

namespace {

// Reads of this size keep the number of calls low on large update files without holding them in memory.
constexpr size_t kReadSize = 1000000;

// These deleters free the fetched algorithm and the context with OpenSSL's own functions when a
// Hasher goes out of scope.
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Hasher {
  public:
    explicit Hasher(const char* algorithm) : m_Md(EVP_MD_fetch(nullptr, algorithm, nullptr)), m_Ctx(EVP_MD_CTX_new()) {
        // m_Ok is set only after both members are built, and it is true only when the fetch, the
        // allocation and the init all succeeded.
        m_Ok = m_Md && m_Ctx && EVP_DigestInit_ex(m_Ctx.get(), m_Md.get(), nullptr) == 1;
    }
    bool Ok() const { return m_Ok; }
    bool Update(const void* data, size_t length) { return m_Ok && EVP_DigestUpdate(m_Ctx.get(), data, length) == 1; }
    std::string FinalHex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!m_Ok || EVP_DigestFinal_ex(m_Ctx.get(), digest, &size) != 1)
            return std::string();
        // size is the algorithm's own digest length, e.g. 16 bytes for MD5, which gives 32 hex
        // digits.
        return BytesToHex(digest, size, true);
    }

  private:
    std::unique_ptr<EVP_MD, MdFree> m_Md;
    std::unique_ptr<EVP_MD_CTX, CtxFree> m_Ctx;
    bool m_Ok = false;
};

}  // namespace

std::string BytesToHex(const uint8_t* bytes, size_t length, bool upperCase) {
    std::string text;
    text.reserve(length * 2);
    platform::AppendHex(text, bytes, length, upperCase);
    return text;
}

std::string DigestBytesHex(const char* algorithm, const void* data, size_t length) {
    Hasher hasher(algorithm);
    if (!hasher.Update(data, length))
        return std::string();
    return hasher.FinalHex();
}

std::string DigestDescriptorHex(const char* algorithm, int fd) {
    // UINT64_MAX means "read until pread returns 0" rather than a size taken beforehand.
    return DigestDescriptorHex(algorithm, fd, UINT64_MAX, nullptr);
}

std::string DigestDescriptorHex(const char* algorithm, int fd, uint64_t length,
                                const std::function<void(const char*, size_t)>& each) {
    Hasher hasher(algorithm);
    if (!hasher.Ok())
        return std::string();
    // Without a length, read to the end rather than to a size taken at the start: the whole file counts, however
    // large. A small file needs no large buffer.
    std::vector<unsigned char> buffer(static_cast<size_t>(std::clamp<uint64_t>(length, 1, kReadSize)));
    // The offset belongs to this loop alone, so the descriptor's own file position is neither used
    // nor moved.
    off_t offset = 0;
    for (uint64_t left = length; left > 0;) {
        // Each read asks for at most the buffer size and at most what is left; e.g. a length of
        // 1500000 reads 1000000 bytes and then 500000.
        ssize_t got = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), left), offset);
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            platform::SetLastErrorFromErrno(errno);
            return std::string();
        }
        // End of file before `length` bytes ends the loop normally, and the digest then covers the
        // bytes read so far.
        if (got == 0)
            break;
        if (!hasher.Update(buffer.data(), static_cast<size_t>(got)))
            return std::string();
        // The callback sees a block only after that block has gone into the digest.
        if (each)
            each(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
        offset += got;
        left -= static_cast<uint64_t>(got);
    }
    return hasher.FinalHex();
}

std::string DigestFileHex(const char* algorithm, const std::string& path) {
    platform::FileDescriptor fd(platform::OpenRegularFile(path, O_RDONLY));
    // errno is turned into the platform's last error here, as it is after a failed pread.
    if (fd.Get() < 0) {
        platform::SetLastErrorFromErrno(errno);
        return std::string();
    }
    return DigestDescriptorHex(algorithm, fd.Get());
}
