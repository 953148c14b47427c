// A small program that loads the exception reporter by path and crashes with secrets where only the crash helper
// can find them, for the helper's masking tests:
//
//   helpermasking_host LIBRARY MODE FOLDER [FLAGS|-]
//
// The modes:
//   call-stack      calls through a function pointer into `char password[48]` on its stack (a smashed pointer)
//   call-heap       calls through a function pointer into the heap text of a long `std::string password`
//   returned        crashes right after a function that held a long `std::string password` and a copy of it in
//                   `char copy[48]` has returned: its bytes lie below the stack pointer and in vector registers
//   frame-register  crashes with eight bytes of the token of API_TOKEN in RBP and in RBX
//   garbage-frame   crashes with `char password[64]` on its stack and RBP set to GARBAGE_RBP (hex), or to the
//                   address of a heap buffer where that is "heap": the frame's variables cannot be placed
//   vectors         crashes with the last 16 bytes of a `std::wstring password` in XMM1, of a `std::u16string
//                   password` in XMM2, eight UTF-16 characters of the token of API_TOKEN in XMM3, sixteen characters of
//                   its base64 in XMM4 and four UTF-32 characters of it in XMM5
//   structures      crashes with secrets behind pointers and containers: `std::vector<std::string> passwords`,
//                   `std::shared_ptr<std::string> apiToken`, `std::map<std::string, std::string> credentials`,
//                   `std::unordered_map<std::string, std::string> tokenByUser`, `std::list<std::string>
//                   passwordHistory`, and
//                   `Session* session` (a plain name) whose members lead to a `password` two structures deep; each
//                   secret also copied into a buffer of a plain name
//
// Every secret is built at run time, so that none stands in the program's file; each is printed on the standard
// output as "secret=<text>" for the tests to look for. The secrets' heap text is taken before the crash; from then on
// the host allocates nothing.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "errorreporting/ErrorReportingApi.h"
#include "tests/errorreporting/host/ReporterBinding.h"

namespace {

void Announce(const std::string& secret) {
    printf("secret=%s\n", secret.c_str());
    fflush(stdout);
}

// "<name>-<letters>-Secret-Text-<letters>", long enough that a std::string keeps it on the heap.
std::string MakeSecret(const char* name, int number) {
    auto letters = [](int value) {
        std::string text;
        for (int i = 0; i < 5; ++i, value /= 7)
            text += "QxRwKpZvTyMbHn"[(value + i * 3) % 14];
        return text;
    };
    return std::string(name) + "-" + letters(number * 7) + "-Secret-Text-" + letters(number * 13) + "-Zq";
}

std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[at]) << 16;
        if (at + 1 < bytes.size())
            group |= static_cast<uint8_t>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size())
            group |= static_cast<uint8_t>(bytes[at + 2]);
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += at + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        text += at + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return text;
}

using Function = void (*)();

}  // namespace

namespace host {

// Calls into the password's own bytes: the stack is not executable, so the call faults at the password.
__attribute__((noinline)) void CallIntoStackPassword(Function* through) {
    char password[48] = {};
    std::string text = MakeSecret("Zq-Stk-Pwd", 101);
    memcpy(password, text.data(), text.size());
    Announce(text);
    text.assign(text.size(), 'x');
    *through = reinterpret_cast<Function>(password);
    asm volatile("" : : "r"(password) : "memory");
    (*through)();  // crashes here
}

// A function that held a password and has returned: its bytes stay below the stack pointer and in the vector
// registers that copied them, where no frame of the crash names them.
__attribute__((noinline)) void UseAndForgetPassword() {
    // Drawn at run time, with no part of it a constant that the code around the crash could hold.
    std::string password;
    for (uint32_t seed = 303, i = 0; i < 31; ++i) {
        seed = seed * 1103515245u + 12345u;
        password += "QxRwKpZvTyMbHnGfDsLcJa"[(seed >> 16) % 22];
    }
    Announce(password);
    char copy[48] = {};
    memcpy(copy, password.data(), password.size());
    asm volatile("" : : "r"(copy) : "memory");
}

__attribute__((noinline)) void CrashAfterAReturn() {
    UseAndForgetPassword();
    asm volatile("movl $0, 0" : : : "memory");  // crashes here
}

__attribute__((noinline)) void CallIntoHeapPassword(Function* through) {
    std::string password = MakeSecret("Zq-Hp-Pwd", 202);
    Announce(password);
    *through = reinterpret_cast<Function>(password.data());
    asm volatile("" : : "r"(password.data()) : "memory");
    (*through)();  // crashes here
}

// Eight bytes of the token in the frame pointer, and of a local key in RBX.
__attribute__((noinline)) void CrashWithSecretInFramePointer() {
    const char* token = getenv("API_TOKEN");
    uint64_t tokenBytes = 0;
    memcpy(&tokenBytes, token + 2, sizeof tokenBytes);
    std::string key = MakeSecret("Frame-Key", 303);
    Announce(key);
    uint64_t secretKey = 0;
    memcpy(&secretKey, key.data() + 4, sizeof secretKey);
    // The frame pointer is never used again: the store faults first.
    asm volatile("movq %0, %%rbp\n\tmovq %1, %%rbx\n\tmovl $0, 0"
                 :
                 : "r"(tokenBytes), "r"(secretKey)
                 : "rbx", "memory");
}

// A password in the crashing frame's stack, and RBP pointing elsewhere: a frame that places its variables through
// RBP (no optimisation, or frame pointers kept) is then placed wrongly.
__attribute__((noinline)) void CrashWithGarbageFramePointer(uint64_t garbage) {
    char password[64];
    snprintf(password, sizeof password, "%s", MakeSecret("Stack-Password", 1216).c_str());
    Announce(password);
    asm volatile("" : : "r"(password) : "memory");
    // The store faults before RBP is used again.
    asm volatile("movq %0, %%rbp\n\tmovl $0, 0" : : "r"(garbage) : "memory");
}

// The tails of wide passwords and of the token's wide and base64 forms in vector registers.
__attribute__((noinline)) void CrashWithSecretsInVectors() {
    std::string narrow = MakeSecret("Wide-Password", 404);
    Announce(narrow);
    std::wstring password(narrow.begin(), narrow.end());
    std::string narrowToo = MakeSecret("Utf16-Password", 505);
    Announce(narrowToo);
    std::u16string passwordToo(narrowToo.begin(), narrowToo.end());
    const std::string token = getenv("API_TOKEN");
    std::u16string keptToken(token.begin(), token.end());
    std::u32string keptWideToken(token.begin(), token.end());
    // The base64 text stands only in the register: its memory is wiped as it is loaded.
    std::string encoded = Base64(token);
    char tokenBase64[16];
    memcpy(tokenBase64, encoded.data() + 5, sizeof tokenBase64);
    encoded.assign(encoded.size(), 'x');
    const void* wideTail = password.data() + password.size() - 4;
    const void* utf16Tail = passwordToo.data() + passwordToo.size() - 8;
    const void* tokenUtf16 = keptToken.data() + 3;
    const void* tokenUtf32 = keptWideToken.data() + 6;
    asm volatile(
        "movdqu (%0), %%xmm1\n\t"
        "movdqu (%1), %%xmm2\n\t"
        "movdqu (%2), %%xmm3\n\t"
        "movdqu (%3), %%xmm4\n\t"
        "movq $0, (%3)\n\t"
        "movq $0, 8(%3)\n\t"
        "movdqu (%4), %%xmm5\n\t"
        "movl $0, 0"
        :
        : "r"(wideTail), "r"(utf16Tail), "r"(tokenUtf16), "r"(tokenBase64), "r"(tokenUtf32)
        : "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
}

// A session of the host's: its password two structures in, behind a pointer.
struct Credentials {
    long id;
    std::string password;
};
struct Account {
    char name[16];
    Credentials* credentials;
};
struct Session {
    int number;
    Account account;
    Session* next;
};

// The containers are the caller's: an optimised build keeps a local it hands on by reference where the crash finds it.
__attribute__((noinline)) void CrashWithSecretsBehindPointers(std::vector<std::string>& passwords,
                                                              std::shared_ptr<std::string>& apiToken,
                                                              std::map<std::string, std::string>& credentials,
                                                              std::unordered_map<std::string, std::string>& tokenByUser,
                                                              std::list<std::string>& passwordHistory,
                                                              Session* session) {
    for (const std::string& secret : passwords)
        Announce(secret);
    Announce(*apiToken);
    for (const auto& [user, secret] : credentials)
        Announce(secret);
    for (const auto& [user, secret] : tokenByUser)
        Announce(secret);
    for (const std::string& secret : passwordHistory)
        Announce(secret);
    Announce(session->account.credentials->password);
    // Copies under plain names, in the frame.
    char first[64] = {};
    char second[64] = {};
    char third[64] = {};
    char fourth[64] = {};
    memcpy(first, passwords[1].data(), passwords[1].size());
    memcpy(second, apiToken->data(), apiToken->size());
    memcpy(third, credentials["bob"].data(), credentials["bob"].size());
    memcpy(fourth, session->account.credentials->password.data(), session->account.credentials->password.size());
    char fifth[64] = {};
    char sixth[64] = {};
    memcpy(fifth, tokenByUser["carol"].data(), tokenByUser["carol"].size());
    memcpy(sixth, passwordHistory.back().data(), passwordHistory.back().size());
    asm volatile("" : : "r"(first), "r"(second), "r"(third), "r"(fourth), "r"(fifth), "r"(sixth) : "memory");
    volatile int* nowhere = nullptr;
    *nowhere = first[0] + second[0] + third[0] + fourth[0] + fifth[0] + sixth[0];  // crashes here
}

__attribute__((noinline)) void HoldSecretsBehindPointers(Session* session) {
    std::vector<std::string> passwords = {MakeSecret("Vector-Password", 606), MakeSecret("Vector-Password", 607)};
    auto apiToken = std::make_shared<std::string>(MakeSecret("Shared-Token", 708));
    std::map<std::string, std::string> credentials = {{"alice", MakeSecret("Map-Value", 809)},
                                                      {"bob", MakeSecret("Map-Value", 810)}};
    std::unordered_map<std::string, std::string> tokenByUser = {{"carol", MakeSecret("Hash-Value", 911)},
                                                                {"dave", MakeSecret("Hash-Value", 912)}};
    std::list<std::string> passwordHistory = {MakeSecret("List-Entry", 1013), MakeSecret("List-Entry", 1014)};
    CrashWithSecretsBehindPointers(passwords, apiToken, credentials, tokenByUser, passwordHistory, session);
}

}  // namespace host

int main(int argc, char** argv) {
    if (!StartCrashHost(argc, argv))
        return 2;
    const std::string mode = argv[2];
    static Function through = nullptr;
    if (mode == "call-stack") {
        host::CallIntoStackPassword(&through);
    } else if (mode == "call-heap") {
        host::CallIntoHeapPassword(&through);
    } else if (mode == "returned") {
        host::CrashAfterAReturn();
    } else if (mode == "frame-register") {
        host::CrashWithSecretInFramePointer();
    } else if (mode == "garbage-frame") {
        const char* garbage = getenv("GARBAGE_RBP");
        const bool onHeap = garbage && strcmp(garbage, "heap") == 0;
        host::CrashWithGarbageFramePointer(onHeap    ? reinterpret_cast<uint64_t>(new char[4096]) + 2048
                                           : garbage ? strtoull(garbage, nullptr, 16)
                                                     : 0x4141414141414141ull);
    } else if (mode == "vectors") {
        host::CrashWithSecretsInVectors();
    } else if (mode == "structures") {
        host::Credentials credentials{7, MakeSecret("Session-Password", 1115)};
        host::Session session{};
        session.number = 1;
        snprintf(session.account.name, sizeof session.account.name, "alice");
        session.account.credentials = &credentials;
        session.next = &session;
        host::HoldSecretsBehindPointers(&session);
    } else {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 3;  // the crash did not end the program
}
