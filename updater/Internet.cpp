#include "updater/Internet.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "foundation/Utility.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/HexDigit.h"
#include "platform/RegularFile.h"

namespace {

// WinINet's numbers for what libcurl reports, so that the reporter and the callers see the codes they know.
constexpr uint32_t kInetTimeout = 12002;
constexpr uint32_t kInetInternalError = 12004;
constexpr uint32_t kInetInvalidUrl = 12005;
constexpr uint32_t kInetNameNotResolved = 12007;
constexpr uint32_t kInetOperationCancelled = 12017;
constexpr uint32_t kInetCannotConnect = 12029;
constexpr uint32_t kInetConnectionAborted = 12030;
constexpr uint32_t kInetInvalidServerResponse = 12152;
constexpr uint32_t kInetSecureChannelError = 12157;

uint32_t WinInetCode(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kInetNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kInetCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kInetTimeout;
        case CURLE_URL_MALFORMAT:
            return kInetInvalidUrl;
        case CURLE_ABORTED_BY_CALLBACK:
            return kInetOperationCancelled;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
            return kInetSecureChannelError;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return kInetConnectionAborted;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_RANGE_ERROR:
            return kInetInvalidServerResponse;
        default:
            return kInetInternalError;
    }
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A host name, an IPv4 address or an IPv6 address (bracketed or not): nothing that could change what the URL
// built from it means.
bool ValidHost(const std::string& host) {
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return true;
}

// The object path as it goes into the request line: bytes that may not stand in a URL path are escaped, so the
// path cannot end early or carry a fragment.
std::string EscapePath(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"#<>\\^`{|}", c)) {
            out += '%';
            platform::AppendHex(out, &c, 1, true);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// One download in progress; the callbacks of libcurl work on it.
struct CInternet::Transfer {
    enum Outcome { Going, Stopped, Failed, TooLarge };

    CInternet* self = nullptr;
    CURL* curl = nullptr;
    std::string object;
    std::string localPath;
    ProgressFunction progress = nullptr;
    uintptr_t user = 0;
    uint64_t offset = 0;   // the range asked for
    uint64_t maxSize = 0;  // the largest file allowed; 0: any

    long status = 0;         // of the answer whose headers are being read
    std::string statusText;  // its status line after the version: "404 Not Found"
    std::string contentRange;
    bool bodyOpen = false;        // a 200 or 206 answer's headers are complete and the file is ready for its body
    platform::FileDescriptor fd;  // the local file while the body is written
    unsigned received = 0;
    unsigned total = 0;
    Outcome outcome = Going;

    bool BeginBody();
    // True (after noting the failure) when `more` bytes beyond those the file holds would pass the limit.
    bool PassesLimit(uint64_t more);
};

bool CInternet::Transfer::PassesLimit(uint64_t more) {
    if (maxSize == 0 || offset + received + more <= maxSize)
        return false;
    self->Fail(("The answer is longer than the " + std::to_string(maxSize) + " bytes allowed, Error:").c_str(),
               platform::win32::kFileTooLarge, "", true);
    outcome = TooLarge;
    return true;
}

CInternet::CInternet() = default;

CInternet::~CInternet() {
    Close();
    WipeString(m_strProxyPassword);
    WipeString(m_strHttpPassword);
}

void CInternet::SetProxyCredentials(const std::string& user, const std::string& password) {
    WipeString(m_strProxyPassword);
    m_strProxyUser = user;
    m_strProxyPassword = password;
}

void CInternet::SetHttpCredentials(const std::string& user, const std::string& password) {
    WipeString(m_strHttpPassword);
    m_strHttpUser = user;
    m_strHttpPassword = password;
}

void CInternet::SetTimeouts(long connectMs, long lowSpeedSeconds) {
    m_nConnectTimeoutMs = connectMs;
    m_nLowSpeedSeconds = lowSpeedSeconds;
}

bool CInternet::StopRequested() const {
    return m_pSignal && m_pSignal->IsRaised();
}

// Every failure text is "<what failed>, Error:<reason>\n". The reason is the system text of the number; the
// WinINet numbers have none, so libcurl's own description of the failure stands in for it.
void CInternet::Fail(const char* prefix, uint32_t code, const std::string& detail, bool report) {
    std::string reason = platform::ErrorText(code);
    if (reason.empty())
        reason = detail;
    m_strLastError = std::string(prefix) + reason + "\n";
    platform::SetLastError(code);
    if (report) {
        if (m_pUtility) {
            m_pUtility->ReportInternetError(code, m_strLastError);
        } else {
            CUtility utility;
            utility.ReportInternetError(code, m_strLastError);
        }
    }
}

int CInternet::Open(const char* agent) {
    Close();
    GlobalInit();
    if (m_nAccessType == AccessPreconfig || m_nAccessType == AccessDirect || m_nAccessType == AccessProxy)
        m_hRoot = curl_easy_init();
    if (!m_hRoot) {
        uint32_t code = platform::GetLastError();
        Fail("Failed in call to InternetOpen, Error:", code, "", false);
        return 0;
    }
    m_strAgent = agent ? agent : "";
    return 1;
}

int CInternet::Connect(const char* host) {
    if (!m_hRoot)
        return 0;
    m_bConnected = false;
    std::string name = host ? host : "";
    if (!ValidHost(name)) {
        Fail("Failed to connect to updates server, Error:", kInetInvalidUrl, "The server name is not valid.", true);
        return 0;
    }
    m_strServerName = name;
    m_bConnected = true;
    return 1;
}

void CInternet::Close() {
    if (m_hRoot) {
        curl_easy_cleanup(static_cast<CURL*>(m_hRoot));
        m_hRoot = nullptr;
    }
    m_bConnected = false;
}

bool CInternet::Transfer::BeginBody() {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length > 0 ? static_cast<unsigned>(std::min<curl_off_t>(length, std::numeric_limits<unsigned>::max())) : 0;

    // A 206 must carry the range asked for; a 200 carries the whole object and so starts the file afresh.
    uint64_t start = 0;
    if (status == 206) {
        const char* text = contentRange.c_str();
        while (*text == ' ')
            ++text;
        char* end = nullptr;
        unsigned long long first = 0;
        bool ok = StartsWithNoCase(text, "bytes ");
        if (ok) {
            errno = 0;
            first = std::strtoull(text + 6, &end, 10);
            ok = errno == 0 && end != text + 6 && *end == '-';
        }
        if (!ok || first != offset) {
            self->Fail("Failed to retrieve a HTTP OK or partial content status, Error:", platform::win32::kInvalidData,
                       "", true);
            outcome = Failed;
            return false;
        }
        start = offset;
    }
    // A length the server announces beyond the limit fails before anything is written.
    if (status != 206)
        offset = 0;
    if (length > 0 && PassesLimit(static_cast<uint64_t>(length)))
        return false;

    fd.Reset(platform::OpenRegularFile(localPath, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
    if (!fd) {
        self->Fail("Failed to open the file to download into, Error:", platform::Win32FromErrno(errno), "", true);
        outcome = Failed;
        return false;
    }
    if (::ftruncate(fd.Get(), static_cast<off_t>(start)) != 0 ||
        ::lseek(fd.Get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        self->Fail("An exception occurred while set file pointer position, Error:", platform::Win32FromErrno(errno), "",
                   true);
        outcome = Failed;
        return false;
    }
    bodyOpen = true;
    return true;
}

size_t CInternet::OnHeader(char* data, size_t size, size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    size_t length = size * count;
    std::string line(data, length);
    if (StartsWithNoCase(line, "HTTP/")) {
        // A new answer: a redirect, an authentication round or the final one.
        size_t blank = line.find(' ');
        t.status = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
        t.statusText = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        while (!t.statusText.empty() && (t.statusText.back() == '\r' || t.statusText.back() == '\n'))
            t.statusText.pop_back();
        t.contentRange.clear();
    } else if (StartsWithNoCase(line, "Content-Range:")) {
        t.contentRange = line.substr(std::strlen("Content-Range:"));
        while (!t.contentRange.empty() && (t.contentRange.back() == '\r' || t.contentRange.back() == '\n'))
            t.contentRange.pop_back();
    } else if ((line == "\r\n" || line == "\n") && (t.status == 200 || t.status == 206) && !t.bodyOpen) {
        if (!t.BeginBody())
            return 0;
    }
    return length;
}

size_t CInternet::OnBody(char* data, size_t size, size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    size_t length = size * count;
    if (t.self->StopRequested()) {
        t.outcome = Transfer::Stopped;
        return 0;
    }
    // The body of an answer that is not the object (a redirect, an authentication round, an error page).
    if (!t.bodyOpen)
        return length;
    if (t.PassesLimit(length))
        return 0;

    if (!platform::WriteAll(t.fd.Get(), std::string_view(data, length))) {
        t.self->Fail("An exception occured while writing to the download file, Error:", platform::Win32FromErrno(errno),
                     "", false);
        t.outcome = Transfer::Failed;
        return 0;
    }
    t.received += static_cast<unsigned>(length);
    if (t.progress && t.progress(t.received, t.total, t.self->m_strServerName.c_str(), t.object.c_str(), t.user)) {
        t.outcome = Transfer::Stopped;
        return 0;
    }
    return length;
}

int CInternet::OnProgress(void* context, int64_t, int64_t, int64_t, int64_t) {
    Transfer& t = *static_cast<Transfer*>(context);
    if (t.self->StopRequested()) {
        t.outcome = Transfer::Stopped;
        return 1;
    }
    return 0;
}

unsigned CInternet::Download(const char* objectPath, const char* localPath, ProgressFunction progress, uintptr_t user) {
    if (!m_hRoot || !m_bConnected)
        return 1;
    if (!objectPath || !*objectPath || !localPath || !*localPath)
        return 1;
    m_nLastStatus = 0;
    CURL* curl = static_cast<CURL*>(m_hRoot);
    // Options are set afresh for each download; the handle keeps its open connections across the reset.
    curl_easy_reset(curl);

    Transfer t;
    t.self = this;
    t.curl = curl;
    t.object = objectPath;
    t.localPath = localPath;
    t.progress = progress;
    t.user = user;
    t.maxSize = m_nMaxFileSize;

    // Resume only from what the file really holds, so that no gap of zeros can come into it.
    if (m_nResumeOffset > 0) {
        struct stat info;
        if (::lstat(localPath, &info) == 0 && S_ISREG(info.st_mode))
            t.offset = std::min<uint64_t>(m_nResumeOffset, static_cast<uint64_t>(info.st_size));
    }

    std::string object = objectPath[0] == '/' ? objectPath : std::string("/") + objectPath;
    std::string host = m_strServerName;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    std::string url = std::string(Secure() ? "https://" : "http://") + host;
    if (m_nPort != 0)
        url += ":" + std::to_string(m_nPort);
    url += EscapePath(object);

    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const char* header : {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"})
        headers.reset(curl_slist_append(headers.release(), header));
    std::string range = t.offset > 0 ? std::to_string(t.offset) + "-" : std::string();

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not leave HTTPS for plain HTTP.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, Secure() ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, m_strAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockSize));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CInternet::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CInternet::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CInternet::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_nConnectTimeoutMs);
    long lowSpeed = std::max(1L, m_nLowSpeedLimit);
    if (m_dByteRateLimit > 0) {
        curl_off_t perSecond = static_cast<curl_off_t>(m_dByteRateLimit * 1000.0);
        curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, perSecond > 0 ? perSecond : curl_off_t{1});
        // Our own throttle must not look like a trickle.
        lowSpeed = std::max(1L, std::min<long>(lowSpeed, static_cast<long>(perSecond / 2)));
    }
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeed);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_nLowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_strCAFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_strCAFile.c_str());
    if (m_nAccessType == AccessDirect)
        curl_easy_setopt(curl, CURLOPT_PROXY, "");  // not even the environment's proxy
    else if (m_nAccessType == AccessProxy)
        curl_easy_setopt(curl, CURLOPT_PROXY, m_strProxyServer.c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Credentials go only where they belong: the proxy's to the proxy, the server's to the server (and not on to
    // another host a redirect names).
    if (!m_strProxyUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, m_strProxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, m_strProxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (!m_strHttpUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_strHttpUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_strHttpPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }

    CURLcode rc = curl_easy_perform(curl);
    long status = 0, connectStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    m_nLastStatus = status != 0 ? status : connectStatus;
    // The handle must not point at this download's buffers once it returns.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    // Why a connection could not be made (refused, no route, timed out) is the system's to say; libcurl's own
    // text often leaves it out.
    long osError = 0;
    if (rc != CURLE_OK && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
        detail = platform::ErrnoText(static_cast<int>(osError)) + " (" + detail + ")";
    t.fd.Reset();

    if (t.outcome == Transfer::TooLarge) {
        // Nothing of an answer that was too long is kept.
        ::unlink(localPath);
        return 1;
    }
    if (t.outcome == Transfer::Stopped) {
        Fail("Download stopped, Error:", platform::win32::kOperationAborted, "", false);
        return 2;
    }
    if (t.outcome == Transfer::Failed)
        return 1;
    if (rc != CURLE_OK && t.bodyOpen) {
        Fail("Failed in call to InternetReadFile, Error:", WinInetCode(rc), detail, false);
        return 1;
    }
    bool answered = m_nLastStatus != 0 && !(connectStatus == 200 && status == 0);
    if (rc != CURLE_OK && !answered) {
        Fail("Failed in call to SendRequest, Error:", WinInetCode(rc), detail, true);
        return 1;
    }
    if (!t.bodyOpen && rc != CURLE_OK) {
        // An answer came, but no object: a redirect loop, a broken answer.
        Fail("Failed in call to SendRequest, Error:", WinInetCode(rc), detail, true);
        return 1;
    }
    if (!t.bodyOpen) {
        // A final 401 or 407 means the credentials were missing or refused: access denied, not an empty file.
        // Any other status is named as the server gave it: the system has no error for it.
        const bool denied = m_nLastStatus == 401 || m_nLastStatus == 407;
        Fail("Failed to retrieve a HTTP OK or partial content status, Error:",
             denied ? platform::win32::kAccessDenied : kInetInvalidServerResponse,
             "the server answered " + (t.statusText.empty() ? std::to_string(m_nLastStatus) : t.statusText), true);
        return 1;
    }
    // The end of the body is one more report to the progress function, as the empty last read was.
    if (t.progress && t.progress(t.received, t.total, m_strServerName.c_str(), t.object.c_str(), t.user)) {
        Fail("Download stopped, Error:", platform::win32::kOperationAborted, "", false);
        return 2;
    }
    return 0;
}
