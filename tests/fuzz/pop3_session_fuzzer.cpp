// A whole POP3 session fed through a socket pair: the input is what the client sends, the session answers from a
// running gateway's account with three messages, and whatever DELE and QUIT removed is put back afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/AccountsManager.h"
#include "mailstore/POP3Server.h"
#include "mailstore/POP3Session.h"

namespace {

const std::pair<const char*, const char*> kMessages[] = {
    {"0001.eml", "From: a@example.org\r\nSubject: one\r\n\r\nHello\r\n.\r\n..two\r\n.x\r\nend\r\n"},
    {"0002.eml", "Subject: header only\r\nX-Long: aaaa"},
    {"0003.eml", ""},
};

std::string MailFolder() {
    return fuzzsupport::Folder() + "/mail";
}

void PutBackMessages() {
    for (const auto& [name, content] : kMessages) {
        std::string path = MailFolder() + "/" + name;
        struct stat info;
        if (::stat(path.c_str(), &info) != 0)
            fuzzsupport::WriteBytes(path, reinterpret_cast<const uint8_t*>(content), strlen(content));
    }
}

int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The gateway the sessions belong to. It listens on a loopback port nobody uses; the sessions come from here.
struct Gateway {
    CAccountsManager accounts;
    std::unique_ptr<CPOP3Server> server;

    Gateway() {
        ::mkdir(MailFolder().c_str(), 0700);
        PutBackMessages();
        auto account = std::make_unique<CAccounts>("jo@example.com");
        account->m_Address = "jo@example.com";
        account->m_Password = "secret";
        account->SetDataFolder(MailFolder());
        accounts.Add(std::move(account));
        POP3ServerSettings settings;
        settings.m_Address = "127.0.0.1";
        settings.m_UseConfiguredAddress = true;
        settings.m_Port = FreeLoopbackPort();
        settings.m_TimeoutMs = 2000;
        settings.m_MaxLoginDelayMs = 0;  // a failed login must not slow the fuzzer down
        settings.m_ComputerName = "fuzzhost";
        settings.m_DnsDomain = "example.com";
        server = std::make_unique<CPOP3Server>(settings, accounts, nullptr);
        server->Start();
        server->WaitListening(10000);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Gateway* gateway = new Gateway;
    // The whole input waits in the socket before the session starts (one send of at most this much always
    // fits); a thread takes the replies until the session closes.
    if (size > 4096)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int client = pair[1];
    if (size > 0 && ::send(client, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        __builtin_trap();
    ::shutdown(client, SHUT_WR);
    std::thread replies([client] {
        char block[65536];
        while (::recv(client, block, sizeof block, 0) > 0) {
        }
    });
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    {
        POP3ClientContext context;
        context.m_Socket.Reset(pair[0]);
        context.m_PeerAddress = "127.0.0.1";
        CPOP3Session session(*gateway->server, context);
        session.Run();  // closes pair[0]
    }
    replies.join();
    ::close(client);
    PutBackMessages();
    return 0;
}
