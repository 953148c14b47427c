#include "platform/Signature.h"
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/PathText.h"
#include "platform/TrustedPlace.h"

namespace platform {

namespace {

constexpr size_t kEd25519SignatureSize = 64;
// A PEM public key is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFileSize = 65536;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

bool Fail(std::string* reason, const std::string& text) {
    if (reason)
        *reason = text;
    return false;
}

// Reads the key file after checking that no one but root or this user can have put it there: the file, every
// folder above it as the path names them, and every folder above where the path leads.
bool ReadKeyFile(const std::string& path, std::string& text, std::string* reason) {
    std::string folder = ParentFolder(path);
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real)
        return Fail(reason, "the public key's folder " + folder + " cannot be read: " + ErrnoText(errno));
    const std::string resolved = real;
    std::free(real);
    // Whoever may change one of the folders above the key may put another key in its place.
    std::string why;
    const std::string label = "the public key's folder ";
    if ((folder.front() == '/' && !CheckTrustedFolderChain(folder, why, label)) ||
        !CheckTrustedFolderChain(resolved, why, label))
        return Fail(reason, why);
    struct stat info;

    FileDescriptor fd(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
    if (fd.Get() < 0 && errno == EINVAL)
        return Fail(reason, "the public key file " + path + " is not a regular file");
    if (fd.Get() < 0)
        return Fail(reason, "the public key file " + path + " cannot be opened: " + ErrnoText(errno));
    if (::fstat(fd.Get(), &info) != 0)
        return Fail(reason, "the public key file " + path + " cannot be read: " + ErrnoText(errno));
    if (!IsTrustedOwnerAndMode(info))
        return Fail(reason, "the public key file " + path + " is owned by another user or writable by group or others");
    if (!ReadWholeFile(fd.Get(), text, kMaxKeyFileSize)) {
        if (errno == EFBIG)
            return Fail(reason, "the public key file " + path + " is too large");
        return Fail(reason, "the public key file " + path + " cannot be read: " + ErrnoText(errno));
    }
    return true;
}

}  // namespace

bool VerifyEd25519Signature(const void* data, size_t size, const void* signature, size_t signatureSize,
                            const std::string& publicKeyFile, std::string* reason) {
    if (publicKeyFile.empty())
        return Fail(reason, "no public key is configured");
    if (signatureSize != kEd25519SignatureSize || !signature)
        return Fail(reason, "the signature is not 64 bytes long");
    if (!data && size > 0)
        return Fail(reason, "no data");

    std::string pem;
    if (!ReadKeyFile(publicKeyFile, pem, reason))
        return false;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return Fail(reason, "the public key file " + publicKeyFile + " holds no PEM public key");
    if (!EVP_PKEY_is_a(key.get(), "ED25519"))
        return Fail(reason, "the public key in " + publicKeyFile + " is not an Ed25519 key");

    // Ed25519 hashes the message itself: no digest is named.
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    static const unsigned char kEmpty = 0;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Fail(reason, "the signature check could not be set up");
    int verified = EVP_DigestVerify(ctx.get(), static_cast<const unsigned char*>(signature), signatureSize,
                                    size ? static_cast<const unsigned char*>(data) : &kEmpty, size);
    if (verified != 1)
        return Fail(reason, "the signature does not match the data and the public key");
    if (reason)
        reason->clear();
    return true;
}

}  // namespace platform
