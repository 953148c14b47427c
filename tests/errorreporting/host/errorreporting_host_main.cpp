// A small program that loads the exception reporter by path and then crashes in the way its command line names,
// for the reporter's tests:
//
//   errorreporting_host LIBRARY MODE FOLDER|- [FLAGS|-]
//
// FOLDER and FLAGS (hexadecimal) are handed to the library when given; further arguments are left alone. The modes
// crash by writing or reading through a bad pointer, by abort(), by an uncaught exception, by an integer division
// by zero, by overflowing the stack of the main thread or of a second one (which asks the library for an alternate
// signal stack first, as a host does for the threads it starts; "thread-overflow-bare" does not), in two threads at
// once, or with a SIGSEGV handler of the host's own installed before the library; "values" crashes in a frame whose
// parameters and locals hold known values (it prints the pointer it passes), "forged" does the same under a
// process name that holds a line break, "secrets" in a frame that holds passwords in a local and in a member,
// "copies" in a frame that holds copies of secrets under names that mark none (the token of API_TOKEN, a local
// password, two globals' secrets) and has them, and a pointer into a secret string, in registers at the crash,
// "held" in a frame whose secrets' text lies outside the variables that name them (heap, a global), copied into
// buffers of other names, "thread-secret" while another thread waits in a frame that holds a password, "threads" with
// three more threads waiting; "wide" with copies of the token of API_TOKEN in UTF-16 and UTF-32 and a file named
// after it open and mapped; "throw-token" with an uncaught exception whose message holds that token; "unload" checks
// that unloading puts the previous handlers back, "allocate" that the allocation trap below works.
//
// From the moment before the crash on, every allocation ends the program with status 97: the crash handler must
// never allocate.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errorreporting/ErrorReportingApi.h"

#include "tests/errorreporting/host/AllocationTrap.h"

namespace {

void Say(const char* text) {
    ssize_t ignored = write(1, text, strlen(text));
    (void)ignored;
}

}  // namespace

// The functions the tests look for in the report's call stack; kept out of line and named plainly.
extern "C" __attribute__((noinline)) void CrashByWriting(volatile int* target) {
    *target = 42;
}

extern "C" __attribute__((noinline)) int CrashByReading(volatile int* source) {
    return *source;
}

extern "C" __attribute__((noinline)) int CrashByDividing(int divisor) {
    volatile int shown = divisor;
    return 1000 / shown;
}

// Deeper without end while the stack lasts; the limit only keeps the compiler from calling it endless.
extern "C" __attribute__((noinline)) int Recurse(long depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth == -1)
        return 0;
    return Recurse(depth + 1) + pad[0];
}

// Known values for the report's variables: a global, and a frame with an int, a double, a pointer, a structure
// and a long.
int g_HostCounter = 1234;

namespace host {

struct Point {
    int x;
    int y;
    double weight;
};

__attribute__((noinline)) void CrashWithValues(int count, double ratio, const char* label) {
    Point point{3, -4, 2.5};
    volatile long total = 9876543210L;
    volatile char password[8] = {'h', 'u', 'n', 't', 'e', 'r', '2', '\0'};
    volatile int* nowhere = nullptr;
    int sum = count + point.x + static_cast<int>(ratio) + static_cast<int>(total) + label[0] + password[0];
    *nowhere = sum;  // crashes here
}

// An account record of the host's, with its password in a member.
struct Account {
    char m_Name[16];
    char m_PWD[24];
};

__attribute__((noinline)) void CrashWithSecrets(const char* user) {
    Account account{};
    memcpy(account.m_Name, user, strlen(user) + 1);
    memcpy(account.m_PWD, "Member-Secret-4711", 19);
    volatile char password[24] = {'L', 'o', 'c', 'a', 'l', '-', 'S', 'e', 'c', 'r', 'e', 't', '-', '0', '8', '1', '5'};
    volatile int* nowhere = nullptr;
    *nowhere = account.m_Name[0] + account.m_PWD[0] + password[0];  // crashes here
}

// Secrets in globals, named as such: they stand in the module's data, which the minidump keeps.
char g_apiKey[32];
struct AccountRecord {
    char m_Name[16];
    char m_Password[32];
};
AccountRecord g_account;

// Copies of secrets under names that mark none: a buffer, a temporary string built from a secret, a string moved
// from; a register with a pointer into a secret string, and two registers with a secret's first eight bytes.
__attribute__((noinline)) void CrashWithCopies() {
    // Built at run time, so that neither value stands whole in the program's file.
    snprintf(g_apiKey, sizeof g_apiKey, "Global-Key-%d", 2718 * 3);
    snprintf(g_account.m_Name, sizeof g_account.m_Name, "demo");
    snprintf(g_account.m_Password, sizeof g_account.m_Password, "Member-Pass-%d", 3007 * 3);
    char password[16];
    snprintf(password, sizeof password, "Pw-%d", 4711 * 3);
    std::string accessToken = getenv("API_TOKEN");

    char work[64];
    snprintf(work, sizeof work, "%s", getenv("API_TOKEN"));
    char note[32];
    snprintf(note, sizeof note, "%s", g_apiKey);
    char member[32];
    memcpy(member, g_account.m_Password, sizeof member);
    char* joined = strdup((std::string("Bearer ") + password).c_str());
    std::string held = accessToken;
    std::string taken = std::move(held);

    uint64_t passwordBytes = 0;
    uint64_t tokenBytes = 0;
    memcpy(&passwordBytes, password, sizeof passwordBytes);
    memcpy(&tokenBytes, accessToken.data(), sizeof tokenBytes);
    g_Trap.store(true);
    register const char* pointer asm("r12") = accessToken.data();
    register uint64_t fromVariable asm("r13") = passwordBytes;
    register uint64_t fromEnvironment asm("r14") = tokenBytes;
    // A store to address 0 with those registers in use: the crash.
    asm volatile("movl $0, 0" : : "r"(pointer), "r"(fromVariable), "r"(fromEnvironment) : "memory");
    free(joined);
}

// Secrets whose text lies outside the variables that name them: a string too long for its own buffer, a vector of
// characters, a view of a global's text and an array the heap holds; each copied into a buffer of a name that marks
// none. The texts are built at run time, so that none stands in the program's file.
char g_Notes[64];

__attribute__((noinline)) void CrashWithHeldSecrets() {
    char text[64];
    snprintf(text, sizeof text, "Heap-Password-%d-Held", 1111 * 7);
    std::string password = text;
    snprintf(text, sizeof text, "Vector-Phrase-%d-Held", 2222 * 7);
    std::vector<char> passphrase(text, text + strlen(text));
    snprintf(g_Notes, sizeof g_Notes, "Viewed-Token-%d-Held and what follows", 3333 * 7);
    std::string_view apiToken(g_Notes, 22);
    std::unique_ptr<char[]> secretKey(new char[32]);
    snprintf(secretKey.get(), 32, "Unique-Key-%d-Held", 4444 * 7);

    char first[48] = {};
    char second[48] = {};
    char third[48] = {};
    char fourth[48] = {};
    memcpy(first, password.data(), password.size());
    memcpy(second, passphrase.data(), passphrase.size());
    memcpy(third, apiToken.data(), apiToken.size());
    memcpy(fourth, secretKey.get(), strlen(secretKey.get()));
    g_Trap.store(true);
    volatile int* nowhere = nullptr;
    *nowhere = first[0] + second[0] + third[0] + fourth[0];  // crashes here
}

// Copies of the environment's token in its other forms: UTF-16LE (char16_t, as the toolkit's strings hold text)
// and UTF-32LE (wchar_t), on the stack and in a global; and a file named after it, open and mapped, in `folder`.
char32_t g_wideNote[64];
__attribute__((noinline)) void CrashWithWideCopies(const char* folder) {
    const char* token = getenv("API_TOKEN");
    char16_t utf16[64] = {};
    wchar_t utf32[64] = {};
    for (size_t i = 0; token[i] && i < 63; ++i) {
        utf16[i] = static_cast<unsigned char>(token[i]);
        utf32[i] = static_cast<unsigned char>(token[i]);
        g_wideNote[i] = static_cast<unsigned char>(token[i]);
    }
    char path[512];
    snprintf(path, sizeof path, "%s/session-%s.lock", folder, token);
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0 || mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
        Say("no lock file\n");
    memset(path, 0, sizeof path);
    g_Trap.store(true);
    volatile int* nowhere = nullptr;
    *nowhere = utf16[0] + static_cast<int>(utf32[0]);  // crashes here
}

// Throws with the environment's token in the exception's message.
[[noreturn]] __attribute__((noinline)) void ThrowWithToken() {
    throw std::runtime_error(std::string("no session for ") + getenv("API_TOKEN"));
}

// Waits, with a password in its frame, until told to end.
__attribute__((noinline)) void HoldSecretWhileWaiting(std::atomic<bool>& ready, std::atomic<bool>& done) {
    char password[32];
    snprintf(password, sizeof password, "Thread-Secret-%d", 1234 * 7);
    ready.store(true);
    while (!done.load())
        usleep(1000);
    Say(password[0] == 'T' ? "" : "the password changed\n");
}

}  // namespace host

namespace {

struct HostError : std::runtime_error {
    HostError() : std::runtime_error("the host gave up") {
        // Thrown from here on, the exception's memory is already taken.
        g_Trap.store(true);
    }
};

void HostSegvHandler(int signal, siginfo_t*, void*) {
    Say("host handler ran\n");
    ::signal(signal, SIG_DFL);
}

void HostTerminateHandler() {
    Say("host terminate handler ran\n");
    std::abort();
}

void InstallHostSegvHandler() {
    struct sigaction action {};
    action.sa_sigaction = HostSegvHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
}

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

bool LibraryMapped(const char* library) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    bool found = false;
    while (maps && fgets(line, sizeof line, maps)) {
        if (strstr(line, library))
            found = true;
    }
    if (maps)
        fclose(maps);
    return found;
}

int CheckUnload(const char* library) {
    int failures = 0;
    for (int signal : kSignals) {
        struct sigaction action {};
        action.sa_sigaction = HostSegvHandler;
        action.sa_flags = SA_SIGINFO;
        sigaction(signal, &action, nullptr);
    }
    std::set_terminate(HostTerminateHandler);
    // A small alternate stack of the host's own, which the library replaces by a bigger one while loaded.
    static char hostStack[32 * 1024];
    stack_t small{};
    small.ss_sp = hostStack;
    small.ss_size = sizeof hostStack;
    sigaltstack(&small, nullptr);
    void* handle = dlopen(library, RTLD_NOW);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    stack_t loaded{};
    sigaltstack(nullptr, &loaded);
    if (loaded.ss_sp == hostStack) {
        printf("alternate stack not given\n");
        ++failures;
    }
    for (int signal : kSignals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        if (action.sa_sigaction == HostSegvHandler) {
            printf("signal %d not taken over\n", signal);
            ++failures;
        }
    }
    if (std::get_terminate() == HostTerminateHandler) {
        printf("terminate handler not taken over\n");
        ++failures;
    }
    dlclose(handle);
    if (LibraryMapped(library)) {
        printf("library still mapped after dlclose\n");
        ++failures;
    }
    for (int signal : kSignals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        if (action.sa_sigaction != HostSegvHandler || !(action.sa_flags & SA_SIGINFO)) {
            printf("signal %d not restored\n", signal);
            ++failures;
        }
    }
    if (std::get_terminate() != HostTerminateHandler) {
        printf("terminate handler not restored\n");
        ++failures;
    }
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    if (stack.ss_sp != hostStack || stack.ss_size != sizeof hostStack) {
        printf("alternate stack not restored\n");
        ++failures;
    }
    if (failures == 0)
        printf("restored\n");
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s LIBRARY MODE FOLDER|- [FLAGS|-]\n", argv[0]);
        return 2;
    }
    // The crashes are meant: no core files.
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    const char* library = argv[1];
    const char* mode = argv[2];
    if (strcmp(mode, "allocate") == 0) {
        // Shows that the trap catches an allocation at all.
        g_Trap.store(true);
        std::string text(100, 'x');
        return static_cast<int>(text.size());
    }
    if (strcmp(mode, "unload") == 0)
        return CheckUnload(library);
    if (strcmp(mode, "prior") == 0)
        InstallHostSegvHandler();
    if (strcmp(mode, "throw") == 0)
        std::set_terminate(HostTerminateHandler);

    void* handle = dlopen(library, RTLD_NOW);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto setFlags = reinterpret_cast<errorreporting::SetFlagsFunction>(dlsym(handle, "SetEXCPTHDLRFlags"));
    auto setDirectory = reinterpret_cast<errorreporting::SetDirectoryFunction>(dlsym(handle, "SetEXCPTHDLRDirectory"));
    if (!setFlags || !setDirectory) {
        fprintf(stderr, "exports missing\n");
        return 2;
    }
    auto setThreadStack =
        reinterpret_cast<errorreporting::SetThreadStackFunction>(dlsym(handle, "SetEXCPTHDLRThreadStack"));
    if (strcmp(argv[3], "-") != 0 && !setDirectory(argv[3]))
        return 2;
    if (argc > 4 && strcmp(argv[4], "-") != 0)
        setFlags(static_cast<uint32_t>(strtoul(argv[4], nullptr, 16)));
    fflush(stdout);

    if (strcmp(mode, "write") == 0 || strcmp(mode, "prior") == 0) {
        g_Trap.store(true);
        CrashByWriting(nullptr);
    } else if (strcmp(mode, "read") == 0) {
        g_Trap.store(true);
        CrashByReading(reinterpret_cast<volatile int*>(0x10));
    } else if (strcmp(mode, "abort") == 0) {
        g_Trap.store(true);
        std::abort();
    } else if (strcmp(mode, "throw") == 0) {
        throw HostError();
    } else if (strcmp(mode, "divide") == 0) {
        g_Trap.store(true);
        CrashByDividing(0);
    } else if (strcmp(mode, "overflow") == 0) {
        g_Trap.store(true);
        Recurse(0);
    } else if (strcmp(mode, "thread-overflow") == 0 || strcmp(mode, "thread-overflow-bare") == 0) {
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        const bool prepared = strcmp(mode, "thread-overflow") == 0;
        std::thread worker([&] {
            if (prepared && (!setThreadStack || setThreadStack() != 1))
                Say("no alternate stack for the thread\n");
            ready.store(true);
            while (!go.load()) {
            }
            Recurse(0);
        });
        // Asking for the stack may allocate; the crash may not.
        while (!ready.load()) {
        }
        g_Trap.store(true);
        go.store(true);
        worker.join();
    } else if (strcmp(mode, "values") == 0 || strcmp(mode, "forged") == 0) {
        // The main thread's name is the process's name, which every user's process list shows.
        if (strcmp(mode, "forged") == 0)
            prctl(PR_SET_NAME, "x\nModules:", 0, 0, 0);
        static const char label[] = "host label";
        printf("label=%p\n", static_cast<const void*>(label));
        fflush(stdout);
        g_HostCounter += 0;
        g_Trap.store(true);
        host::CrashWithValues(42, 0.25, label);
    } else if (strcmp(mode, "wide") == 0) {
        host::CrashWithWideCopies(argv[3]);
    } else if (strcmp(mode, "throw-token") == 0) {
        host::ThrowWithToken();
    } else if (strcmp(mode, "copies") == 0) {
        host::CrashWithCopies();
    } else if (strcmp(mode, "held") == 0) {
        host::CrashWithHeldSecrets();
    } else if (strcmp(mode, "secrets") == 0) {
        g_Trap.store(true);
        host::CrashWithSecrets("demo");
    } else if (strcmp(mode, "thread-secret") == 0) {
        std::atomic<bool> ready{false};
        std::atomic<bool> done{false};
        std::thread worker([&] { host::HoldSecretWhileWaiting(ready, done); });
        while (!ready.load())
            usleep(1000);
        g_Trap.store(true);
        CrashByWriting(nullptr);
        done.store(true);
        worker.join();
    } else if (strcmp(mode, "threads") == 0) {
        std::atomic<int> waiting{0};
        std::atomic<bool> done{false};
        std::thread workers[3];
        for (std::thread& worker : workers) {
            worker = std::thread([&] {
                ++waiting;
                while (!done.load())
                    usleep(1000);
            });
        }
        while (waiting.load() < 3)
            usleep(1000);
        g_Trap.store(true);
        CrashByWriting(nullptr);
        done.store(true);
        for (std::thread& worker : workers)
            worker.join();
    } else if (strcmp(mode, "two-threads") == 0) {
        std::atomic<bool> go{false};
        auto crash = [&] {
            while (!go.load()) {
            }
            CrashByWriting(nullptr);
        };
        std::thread first(crash);
        std::thread second(crash);
        g_Trap.store(true);
        go.store(true);
        first.join();
        second.join();
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    return 3;  // the crash did not end the program
}
