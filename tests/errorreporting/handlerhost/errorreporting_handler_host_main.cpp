// A small program that loads the exception reporter by path and then crashes in ways that test what the crash
// handler itself reads from the crashing thread: its frames, its registers, the memory around the instruction:
//
//   errorreporting_handler_host LIBRARY MODE FOLDER [FLAGS|-]
//
// "call-stack" calls through a function pointer into a password on its caller's stack, "call-heap" into the heap
// text of a long std::string password, each from CallIntoData, which main calls; "rbp-token" crashes with the
// first eight bytes of API_TOKEN in RBP, "rbp-key" with a key of eight letters there, in a function that keeps no
// frame pointer (the key a variable of main's that the crash helper masks by its name); "rbp-garbage" with the
// number HOST_RBP (hexadecimal) there, in a function whose frame is found by RBP; "no-tables" below a frame
// without unwinding tables, from a caller that holds a password; "base64" with the base64 of
// API_TOKEN, at each of its three alignments, in a buffer whose name marks none.
//
// From the moment before the crash on, every allocation ends the program with status 97: the crash handler must
// never allocate.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errorreporting/ErrorReportingApi.h"
#include "tests/errorreporting/host/ReporterBinding.h"

#include "tests/errorreporting/host/AllocationTrap.h"

using Code = void (*)();

// Calls what `target` points to as if it were a function: a freed object's table, a smashed pointer.
extern "C" __attribute__((noinline)) void CallThrough(volatile Code* target) {
    (*target)();
}

// The digits of `value` written as letters into `out` (6 bytes at least): a password's part built at run time, so that
// it stands in no file.
void LetterDigits(int value, char* out) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    size_t i = 0;
    for (; digits[i] && i < 5; ++i)
        out[i] = "QxRwKpZvTy"[digits[i] - '0'];
    out[i] = '\0';
}

// The caller that holds the password the call lands in; built at run time, so that it stands in no file.
extern "C" __attribute__((noinline)) void CallIntoData(bool onHeap) {
    char password[48] = {};
    char part[6];
    LetterDigits(4321 * 7, part);
    snprintf(password, sizeof password, "Stack-Password-%s-Called", part);
    std::string heapPassword(password);
    heapPassword.replace(0, 5, "Heaps");
    volatile Code target = reinterpret_cast<Code>(onHeap ? heapPassword.data() : password);
    g_Trap.store(true);
    CallThrough(&target);
    asm volatile("" : : "r"(password), "r"(heapPassword.data()) : "memory");
}

// Calls `code` from a frame that has a frame pointer and no unwinding information (as code built without its tables
// has): unwinding from a crash below it goes on by the frame pointers only.
asm(R"(
    .text
    .globl CallWithoutUnwindTables
    .type CallWithoutUnwindTables, @function
CallWithoutUnwindTables:
    push %rbp
    mov %rsp, %rbp
    call *%rdi
    pop %rbp
    ret
    .size CallWithoutUnwindTables, .-CallWithoutUnwindTables
)");
extern "C" void CallWithoutUnwindTables(Code code);

extern "C" __attribute__((noinline)) void CrashBelow() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// The caller that holds a password while a frame without unwinding information stands between it and the crash.
extern "C" __attribute__((noinline)) void CallAcrossAFrameWithoutTables() {
    char password[48] = {};
    char part[6];
    LetterDigits(4321 * 7, part);
    snprintf(password, sizeof password, "Frame-Password-%s-Behind", part);
    g_Trap.store(true);
    CallWithoutUnwindTables(CrashBelow);
    asm volatile("" : : "r"(password) : "memory");
}

// Crashes with `value` in RBP: a store to address 0 right after it is set, in a function whose frame the compiler
// finds by RBP when it does not optimise.
extern "C" __attribute__((noinline)) void CrashWithFramePointer(uint64_t value) {
    volatile int keep = 1;
    g_Trap.store(true);
    asm volatile("movq %0, %%rbp\n\tmovl $0, 0" : : "r"(value) : "memory");
    (void)keep;
}

// Crashes with `value` in RBP in a function that keeps no frame pointer (it saves RBP, as optimised code does that
// keeps a variable there), so that its frame is found without RBP.
extern "C" __attribute__((noinline, optimize("omit-frame-pointer"))) void CrashWithValueInRbp(uint64_t value) {
    g_Trap.store(true);
    asm volatile("movq %0, %%rbp\n\tmovl $0, 0" : : "r"(value) : "rbp", "memory");
}

// The base64 of `text` after `skip` bytes of another text, so that it stands at each of the three alignments.
void Base64(const char* text, size_t skip, char* out, size_t size) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char input[256];
    size_t length = 0;
    for (size_t i = 0; i < skip; ++i)
        input[length++] = static_cast<unsigned char>('a' + i);
    for (const char* p = text; *p && length < sizeof input; ++p)
        input[length++] = static_cast<unsigned char>(*p);
    size_t used = 0;
    for (size_t i = 0; i < length && used + 5 < size; i += 3) {
        uint32_t group = static_cast<uint32_t>(input[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(input[i + 1]) << 8;
        if (i + 2 < length)
            group |= input[i + 2];
        out[used++] = kDigits[(group >> 18) & 63];
        out[used++] = kDigits[(group >> 12) & 63];
        out[used++] = i + 1 < length ? kDigits[(group >> 6) & 63] : '=';
        out[used++] = i + 2 < length ? kDigits[group & 63] : '=';
    }
    out[used] = '\0';
}

extern "C" __attribute__((noinline)) void CrashWithBase64() {
    char notes[3][128];
    for (size_t skip = 0; skip < 3; ++skip)
        Base64(getenv("API_TOKEN"), skip, notes[skip], sizeof notes[skip]);
    g_Trap.store(true);
    volatile int* nowhere = nullptr;
    *nowhere = notes[0][0] + notes[1][0] + notes[2][0];
}

int main(int argc, char** argv) {
    if (!StartCrashHost(argc, argv))
        return 2;
    const std::string mode = argv[2];

    if (mode == "call-stack" || mode == "call-heap") {
        CallIntoData(mode == "call-heap");
    } else if (mode == "rbp-token") {
        uint64_t bytes = 0;
        memcpy(&bytes, getenv("API_TOKEN"), sizeof bytes);
        CrashWithValueInRbp(bytes);
    } else if (mode == "rbp-key") {
        uint64_t key = 0;
        char text[16];
        snprintf(text, sizeof text, "RegKey-%c", 'A' + 1);
        memcpy(&key, text, sizeof key);
        CrashWithValueInRbp(key);
        // The key is still the caller's, in its frame, where the crash helper finds it by its name.
        asm volatile("" : : "m"(key) : "memory");
    } else if (mode == "rbp-garbage") {
        const char* value = getenv("HOST_RBP");
        CrashWithFramePointer(value ? strtoull(value, nullptr, 16) : 0x4141414141414141ull);
    } else if (mode == "no-tables") {
        CallAcrossAFrameWithoutTables();
    } else if (mode == "base64") {
        CrashWithBase64();
    } else {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 3;  // the crash did not end the program
}
