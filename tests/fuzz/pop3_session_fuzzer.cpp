// A whole POP3 session fed through a socket pair: the input is what the client sends, the session answers from an
// account with three messages, and whatever DELE and QUIT removed is put back afterwards.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// The accounts, their mailboxes and the environment the sessions run in: what a gateway would hand each of its
// sessions.
struct Gateway {
    CAccountsManager accounts;
    CMailStore mailStore;
    POP3ServerSettings settings;
    platform::WorkerSignal signal;
    CPOP3LoginDelays loginDelays{0, std::chrono::minutes(15), 16};  // a failed login must not slow the fuzzer down
    POP3SessionEnvironment environment{settings, mailStore, nullptr, signal, "fuzzhost", loginDelays};

    Gateway() {
        ::mkdir(MailFolder().c_str(), 0700);
        PutBackMessages();
        auto account = std::make_unique<CAccounts>("jo@example.com");
        account->m_Address = "jo@example.com";
        account->m_Password = "secret";
        account->SetDataFolder(MailFolder());
        accounts.Add(std::move(account));
        mailStore.Load(accounts, {}, nullptr);
        settings.m_TimeoutMs = 2000;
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
        CPOP3Session session(gateway->environment, context);
        session.Run();  // closes pair[0]
    }
    replies.join();
    ::close(client);
    PutBackMessages();
    return 0;
}
