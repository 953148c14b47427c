/*
 * Computes an upper-case hex MD5 of a file by feeding blocks from CDoubleBuffering into one EVP
 * context. AddData sets m_bAddData, and FinalDigest refuses to finish without it; it then calls
 * Restart, so one object digests file after file.
 */
#include "foundation/MD5New.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include "foundation/DoubleBuffering.h"
#include "foundation/FileDigest.h"

CMD5New::CMD5New() : m_Context(EVP_MD_CTX_new()) {
    Restart();
}

CMD5New::~CMD5New() {
    EVP_MD_CTX_free(m_Context);
}

void CMD5New::Restart() {
    // Each digest starts with the flag cleared; a context that cannot be made or initialised
    // throws here, from the constructor too.
    m_bAddData = false;
    if (!m_Context || EVP_DigestInit_ex(m_Context, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("FileDigest ERROR: MD5 is not available!");
}

void CMD5New::AddData(const char* data, int length) {
    if (length < 0)
        throw std::runtime_error("FileDigest ERROR: in CMD5New::AddData(), Data Length should be >= 0!");
    // A zero length skips the update but still counts as added data, which FileDigest relies on.
    if (length > 0)
        EVP_DigestUpdate(m_Context, data, static_cast<size_t>(length));
    m_bAddData = true;
}

void CMD5New::FinalDigest(uint8_t digest[16]) {
    if (!m_bAddData)
        throw std::runtime_error("FileDigest ERROR: in CMD5New::FinalDigest(), No data Added before call!");
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_Context, digest, &size);
    Restart();
}

std::string CMD5New::FileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("FileDigest ERROR: in CMD5New::FileDigest(), Cannot open " + path + "!");
    char buffer[1024];
    char block[384];
    CDoubleBuffering reader(in, buffer, sizeof buffer, sizeof block);
    // An empty file is data too: its digest is that of no bytes.
    AddData(block, 0);
    int got;
    // Each positive count from the reader is hashed; the first count of zero or less ends the
    // file.
    while ((got = reader.GetData(block)) > 0)
        AddData(block, got);
    uint8_t digest[16];
    FinalDigest(digest);
    return BytesToHex(digest, 16, true);
}
