#pragma once
// CInternet: fetches one object from an HTTP or HTTPS server into a local file, on libcurl. The updater opens it,
// connects it to the update server, and downloads the update list and each update file with it.
//
// A download answers 0 when the whole body is in the file, 1 on failure and 2 when the transfer was stopped (by
// the progress function or the stop flag). Failures leave their reason in the last-error text and most are also
// handed to CUtility::ReportInternetError with a WinINet number; the client writes no log lines of its own.
//
// HTTPS always verifies the server's certificate and name. A body is written only from a 200 or 206 answer; a
// final 401 or 407 (no or wrong credentials) is a failure like any other status. Credentials go to the server or
// proxy only, never into a text.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/WorkerSignal.h"

class CUtility;

class CInternet {
  public:
    // Called after each block of up to 5120 bytes and once more at the end: bytes received so far, the answer's
    // Content-Length (0 when it has none), the server name, the object path as the caller gave it, the caller's
    // value. A nonzero result stops the transfer.
    using ProgressFunction = int (*)(unsigned received, unsigned total, const char* server, const char* object,
                                     uintptr_t user);

    // How the client reaches the network: the machine's proxy settings (the environment's http_proxy, https_proxy
    // and no_proxy), directly, or through the named proxy.
    enum AccessType { AccessPreconfig = 0, AccessDirect = 1, AccessProxy = 2 };

    // The framework's service code that selects HTTPS, as the secure flag does.
    static constexpr int kServiceHttps = 4107;
    static constexpr size_t kBlockSize = 5120;
    // A transfer that brings fewer bytes a second than this, on average over the low-speed time, is given up: a
    // server that trickles must not hold the caller for ever.
    static constexpr long kLowSpeedLimit = 256;

    CInternet();
    virtual ~CInternet();
    CInternet(const CInternet&) = delete;
    CInternet& operator=(const CInternet&) = delete;

    // Closes any handles and opens the root handle; 1 on success, 0 on failure.
    int Open(const char* agent);
    // Connects the root handle to one server (no network traffic yet); 1 or 0.
    int Connect(const char* host);
    unsigned Download(const char* objectPath, const char* localPath, ProgressFunction progress, uintptr_t user);
    void Close();

    // Settings; none is needed for the update server's ordinary use.
    void SetSecure(bool secure) { m_bSecure = secure; }
    void SetServiceType(int type) { m_nServiceType = type; }
    // 0: 443 for HTTPS, else 80.
    void SetPort(uint16_t port) { m_nPort = port; }
    void SetAccessType(int type) { m_nAccessType = type; }
    // "host:port", or a URL such as "http://host:port".
    void SetProxyServer(const std::string& server) { m_strProxyServer = server; }
    void SetProxyCredentials(const std::string& user, const std::string& password);
    void SetHttpCredentials(const std::string& user, const std::string& password);
    // Bytes per millisecond; 0 or less means no limit.
    void SetByteRateLimit(double bytesPerMs) { m_dByteRateLimit = bytesPerMs; }
    // Bytes already in the local file: the download asks for the rest with a range request.
    void SetResumeOffset(uint64_t offset) { m_nResumeOffset = offset; }
    // The connect time-out, and how long the transfer may run below the low-speed limit before it is given up.
    void SetTimeouts(long connectMs, long lowSpeedSeconds);
    // Bytes a second, kLowSpeedLimit unless set; never more than half a byte-rate limit that is set.
    void SetLowSpeedLimit(long bytesPerSecond) { m_nLowSpeedLimit = bytesPerSecond; }
    // The largest file the next downloads may leave (a resumed part included); 0: no limit. A body that would
    // make the file larger ends the download at once as a failure, and its file is removed: what a server sends
    // beyond what was asked for never fills the disk.
    void SetMaxFileSize(uint64_t bytes) { m_nMaxFileSize = bytes; }
    // The certificate authorities to trust in place of the system's (PEM file); empty for the system's.
    void SetCAFile(const std::string& path) { m_strCAFile = path; }
    // The stop signal (the service's workers', or a caller's own) whose raising aborts a transfer; null: none. It
    // must outlive the transfers.
    void SetStopSignal(const platform::WorkerSignal* signal) { m_pSignal = signal; }
    // Where failures are reported; null reports through a private CUtility.
    void SetUtility(CUtility* utility) { m_pUtility = utility; }

    const std::string& GetLastErrorText() const { return m_strLastError; }
    // The HTTP status of the last answer, 0 when none came.
    long GetLastStatusCode() const { return m_nLastStatus; }
    const std::string& GetServerName() const { return m_strServerName; }

  private:
    struct Transfer;

    bool Secure() const { return m_bSecure || m_nServiceType == kServiceHttps; }
    bool StopRequested() const;
    void Fail(const char* format, uint32_t code, const std::string& detail, bool report);

    static size_t OnHeader(char* data, size_t size, size_t count, void* context);
    static size_t OnBody(char* data, size_t size, size_t count, void* context);
    static int OnProgress(void* context, int64_t, int64_t, int64_t, int64_t);

    void* m_hRoot = nullptr;  // the libcurl easy handle: it keeps the connections for reuse
    bool m_bConnected = false;
    std::string m_strAgent;
    std::string m_strServerName;
    bool m_bSecure = false;
    int m_nServiceType = 0;
    double m_dByteRateLimit = 0.0;
    std::string m_strProxyUser;
    std::string m_strProxyPassword;
    std::string m_strLastError;
    std::string m_strHttpUser;
    std::string m_strHttpPassword;
    std::string m_strProxyServer;
    uint64_t m_nResumeOffset = 0;
    int m_nAccessType = AccessPreconfig;
    uint16_t m_nPort = 0;
    long m_nConnectTimeoutMs = 30000;
    long m_nLowSpeedSeconds = 60;
    long m_nLowSpeedLimit = kLowSpeedLimit;
    uint64_t m_nMaxFileSize = 0;
    std::string m_strCAFile;
    const platform::WorkerSignal* m_pSignal = nullptr;
    CUtility* m_pUtility = nullptr;
    long m_nLastStatus = 0;
};
