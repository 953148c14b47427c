/*
 * Drives libdwfl over the crashed process so the helper can unwind threads, name frames and list
 * variables. Open reports the process's modules. Unwind then attaches the given threads once,
 * through callbacks that hand libdwfl each thread's registers and read its memory through
 * m_Memory. Frame addresses come from each module's call frame information. Describe,
 * FrameVariables, ModuleVariables and FindModuleVariables look up the module at an address and
 * pass its debug information to m_Writer, which also reports masked values to the MaskedMemory
 * given at construction.
 */
#include "errorreporting/helper/DwarfSession.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <sys/user.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "errorreporting/SafeText.h"

namespace errorreporting::helper {
namespace {

// ucontext_t's gregs index of each DWARF register 0-16 (RAX, RDX, RCX, RBX, RSI, RDI, RBP, RSP, R8-R15, RIP).
constexpr int kGregOfDwarf[kDwarfGeneralRegisters] = {13, 12, 14, 11, 9, 8, 10, 15, 0, 1, 2, 3, 4, 5, 6, 7, 16};

// The callbacks point at this as the debuginfo search path; left null, libdwfl searches its
// default places.
char* g_DebugInfoPath = nullptr;

// Modules come from /proc/<pid>/maps and the process's files, and debug information is found the
// standard way.
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    &g_DebugInfoPath,
};

// The threads being unwound (the session's argument) and one of them (each thread's argument).
struct UnwindThread {
    // Points into the vector handed to Unwind, which must outlive the unwinding.
    const ThreadRegisters* given;
    // The most frames to collect for this thread; OnFrame stops the walk when it is reached.
    size_t max;
    std::vector<UnwoundFrame> frames;
};

// The argument of dwfl_attach_state, shared by every thread callback.
struct UnwindState {
    const RemoteMemory* memory;
    std::vector<UnwindThread> threads;
};

// Walks state->threads by pointer arithmetic: a null current starts at index 0, and each call
// moves one past the current one. With three threads, the call after index 2 gets next == 3 and
// returns 0, which tells libdwfl there are no more.
pid_t NextThread(Dwfl*, void* argument, void** threadArgument) {
    auto* state = static_cast<UnwindState*>(argument);
    auto* current = static_cast<UnwindThread*>(*threadArgument);
    size_t next = current ? static_cast<size_t>(current - state->threads.data()) + 1 : 0;
    if (next >= state->threads.size())
        return 0;
    *threadArgument = &state->threads[next];
    return state->threads[next].given->thread;
}

// A failed read makes libdwfl stop unwinding that thread at the frame that needed the word.
bool ReadWord(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* argument) {
    return static_cast<UnwindState*>(argument)->memory->Read(address, result, sizeof *result);
}

// Hands libdwfl the thread's DWARF registers 0-16 in one call, starting at register 0; number 16,
// the return address column, carries RIP.
bool InitialRegisters(Dwfl_Thread* thread, void* threadArgument) {
    const ThreadRegisters& given = *static_cast<UnwindThread*>(threadArgument)->given;
    Dwarf_Word registers[kDwarfGeneralRegisters];
    for (unsigned i = 0; i < kDwarfGeneralRegisters; ++i)
        registers[i] = given.registers[i];
    return dwfl_thread_state_registers(thread, 0, kDwarfGeneralRegisters, registers);
}

// Only the thread list, memory reading and initial registers are provided; with no get_thread
// callback, libdwfl finds a thread by walking NextThread.
const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread, nullptr, ReadWord, InitialRegisters, nullptr, nullptr};

// Records one frame per call, beginning with the thread's own registers. Registers libdwfl cannot
// recover keep known[i] false. With max 4, the fourth push leaves size 4, which is not below 4, so
// the walk aborts and the four frames are kept.
int OnFrame(Dwfl_Frame* frame, void* argument) {
    auto* thread = static_cast<UnwindThread*>(argument);
    UnwoundFrame unwound;
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation))
        return DWARF_CB_ABORT;
    unwound.pc = pc;
    unwound.exact = activation;
    for (unsigned i = 0; i < kDwarfGeneralRegisters; ++i) {
        Dwarf_Word value = 0;
        if (dwfl_frame_reg(frame, i, &value) == 0) {
            unwound.state.registers[i] = value;
            unwound.state.known[i] = true;
        }
    }
    // The vector registers are known only where the registers are the thread's own.
    if (thread->frames.empty())
        unwound.state.floatState = thread->given->floatState;
    thread->frames.push_back(unwound);
    return thread->frames.size() < thread->max ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// Falls back to the raw name when demangling fails, as for a C symbol; freeing a null result does
// nothing.
std::string Demangled(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && readable ? readable : name;
    std::free(readable);
    return text;
}

// Compares element by element, so "/src/app" does not match a path under "/src/application".
// Leading elements are compared too, so a relative path never starts with an absolute folder.
bool StartsWith(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto part = path.begin();
    for (const std::filesystem::path& wanted : folder) {
        if (wanted.empty())
            continue;  // what a final separator leaves
        if (part == path.end() || *part != wanted)
            return false;
        ++part;
    }
    return true;
}

// Where a source file lies, from the name libdw gives and the folder it was compiled in. libdw puts a file of the
// compile folder itself under that folder already, but leaves one of another folder named relative to it as it
// stands: that one gets the compile folder put before it. A compile folder that is itself relative (as some
// distributions build) leaves the path relative.
std::string SourcePath(const char* file, const char* compileFolder) {
    std::filesystem::path path = std::filesystem::path(file).lexically_normal();
    if (path.is_relative() && compileFolder && *compileFolder) {
        std::filesystem::path folder = std::filesystem::path(compileFolder).lexically_normal();
        // For example, "../lib/x.c" compiled in "/src/app" becomes "/src/lib/x.c", while "app/x.c"
        // with the folder "app" is left as it is.
        if (!StartsWith(path, folder))
            path = (folder / path).lexically_normal();
    }
    return path.string();
}

}  // namespace

// Uses kGregOfDwarf: DWARF 0 (RAX) is gregs[13], and RIP is gregs[16]. Only the pointer to the
// FXSAVE area is stored, so that area must outlive the result.
ThreadRegisters ContextRegisters(pid_t thread, const uint64_t registers[23], const uint8_t* floatState) {
    ThreadRegisters given;
    given.thread = thread;
    for (unsigned i = 0; i < kDwarfGeneralRegisters; ++i)
        given.registers[i] = registers[kGregOfDwarf[i]];
    given.floatState = floatState;
    return given;
}

// floatState points into `thread` itself, so the StoppedThread must outlive the result.
ThreadRegisters StoppedRegisters(const StoppedThread& thread) {
    const user_regs_struct& r = thread.registers;
    ThreadRegisters given;
    given.thread = thread.id;
    const uint64_t values[kDwarfGeneralRegisters] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                                                     r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    memcpy(given.registers, values, sizeof values);
    if (thread.haveFloatState)
        given.floatState = reinterpret_cast<const uint8_t*>(&thread.floatState);
    return given;
}

// m_Writer takes m_Memory, which is declared before it and so is constructed first.
DwarfSession::DwarfSession(pid_t process, MaskedMemory* masked)
    : m_Process(process), m_Memory(process), m_Writer(m_Memory, masked) {}

DwarfSession::~DwarfSession() {
    if (m_Dwfl)
        dwfl_end(m_Dwfl);
}

bool DwarfSession::Open(std::string& error) {
    m_Dwfl = dwfl_begin(&kCallbacks);
    if (!m_Dwfl) {
        error = std::string("libdw: ") + dwfl_errmsg(-1);
        return false;
    }
    dwfl_report_begin(m_Dwfl);
    int result = dwfl_linux_proc_report(m_Dwfl, m_Process);
    // A positive result is an errno value; any other failure is read from libdwfl's own error.
    if (dwfl_report_end(m_Dwfl, nullptr, nullptr) != 0 || result != 0) {
        error = std::string("it could not list the process's modules: ") +
                (result > 0 ? std::strerror(result) : dwfl_errmsg(-1));
        return false;
    }
    return true;
}

// All threads are pushed before dwfl_attach_state, so the pointers the callbacks hold stay valid.
// An empty list, or a failed attach, gives one empty frame list per thread. Each frame's canonical
// frame address is then filled in from the call frame information.
std::vector<std::vector<UnwoundFrame>> DwarfSession::Unwind(const std::vector<ThreadRegisters>& threads, size_t max) {
    UnwindState state{&m_Memory, {}};
    for (const ThreadRegisters& given : threads)
        state.threads.push_back({&given, max, {}});
    std::vector<std::vector<UnwoundFrame>> frames(threads.size());
    if (threads.empty() || !dwfl_attach_state(m_Dwfl, nullptr, m_Process, &kThreadCallbacks, &state))
        return frames;
    for (size_t i = 0; i < state.threads.size(); ++i) {
        dwfl_getthread_frames(m_Dwfl, threads[i].thread, OnFrame, &state.threads[i]);
        frames[i] = std::move(state.threads[i].frames);
        for (UnwoundFrame& frame : frames[i])
            FrameAddress(frame.pc, frame.exact, frame.state);
    }
    return frames;
}

// The caller's frame that was first becomes a return address. Its earlier frame address was looked
// up at the exact pc, so it is dropped and looked up again at pc - 1.
void DwarfSession::PutCrashedFrameFirst(const ThreadRegisters& crashed, std::vector<UnwoundFrame>& frames) {
    constexpr unsigned kRip = 16;
    if (!frames.empty()) {
        frames[0].exact = false;
        frames[0].state.haveCfa = false;
        FrameAddress(frames[0].pc, false, frames[0].state);
    }
    UnwoundFrame first;
    first.pc = crashed.registers[kRip];
    first.exact = true;
    for (unsigned i = 0; i < kDwarfGeneralRegisters; ++i) {
        first.state.registers[i] = crashed.registers[i];
        first.state.known[i] = true;
    }
    first.state.floatState = crashed.floatState;
    frames.insert(frames.begin(), first);
}

// A return address is looked up at pc - 1 so that the row of the call instruction applies, even
// when the call ends its function. .eh_frame is tried first, then .debug_frame. For example,
// DW_OP_breg7 (RSP) with offset 16 and RSP 0x7ffc1000 gives a frame address of 0x7ffc1010.
bool DwarfSession::FrameAddress(uint64_t pc, bool exact, FrameState& state) {
    uint64_t lookup = exact ? pc : pc - 1;
    Dwfl_Module* module = dwfl_addrmodule(m_Dwfl, lookup);
    if (!module)
        return false;
    for (int which = 0; which < 2; ++which) {
        Dwarf_Addr bias = 0;
        Dwarf_CFI* cfi = which == 0 ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
        Dwarf_Frame* frame = nullptr;
        if (!cfi || dwarf_cfi_addrframe(cfi, lookup - bias, &frame) != 0)
            continue;
        Dwarf_Op* ops = nullptr;
        size_t count = 0;
        bool found = false;
        // The rule is a register and an offset in practice; anything else is left unknown.
        if (dwarf_frame_cfa(frame, &ops, &count) == 0 && count == 1) {
            const Dwarf_Op& op = ops[0];
            // reg and offset are worked out for any op, but they are only used once isBreg has
            // confirmed the op is a register plus an offset.
            unsigned reg = op.atom == DW_OP_bregx ? static_cast<unsigned>(op.number) : op.atom - DW_OP_breg0;
            int64_t offset = static_cast<int64_t>(op.atom == DW_OP_bregx ? op.number2 : op.number);
            bool isBreg = (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) || op.atom == DW_OP_bregx;
            if (isBreg && reg < kDwarfGeneralRegisters && state.known[reg]) {
                state.cfa = state.registers[reg] + static_cast<uint64_t>(offset);
                state.haveCfa = true;
                found = true;
            }
        }
        // The frame from dwarf_cfi_addrframe is allocated for the caller to release, whether or
        // not a rule was found.
        std::free(frame);
        if (found)
            return true;
    }
    return false;
}

// `index` must be below `count`; a frame address of 0 gives a state with nothing known. When
// frames 0x1000 and 0x1040 follow each other, frame 0x1000 gets 0x1040 as its canonical frame
// address. Otherwise only RSP is known, so only a rule based on RSP gives an address.
FrameState DwarfSession::ReportedFrameState(const HelperFrame* frames, uint32_t count, uint32_t index) {
    FrameState state;
    const HelperFrame& frame = frames[index];
    if (frame.frame == 0)
        return state;
    state.registers[kDwarfRsp] = frame.frame;
    state.known[kDwarfRsp] = true;
    if (index + 1 < count && frames[index + 1].frame > frame.frame) {
        state.haveCfa = true;
        state.cfa = frames[index + 1].frame;
        return state;
    }
    FrameAddress(frame.pc, frame.exact != 0, state);
    return state;
}

FrameText DwarfSession::Describe(uint64_t pc, bool exact) {
    FrameText text;
    uint64_t lookup = exact ? pc : pc - 1;
    Dwfl_Module* module = dwfl_addrmodule(m_Dwfl, lookup);
    if (!module)
        return text;
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (const char* name = dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr)) {
        char displacement[32];
        // The displacement is from the symbol's start: with pc 0x401234 not exact, the lookup is
        // 0x401233. With the symbol at 0x401200 the offset is 0x33, giving "+0x0000000000000034".
        std::snprintf(displacement, sizeof displacement, "+0x%.16" PRIX64, pc - (lookup - offset));
        text.function = Demangled(name) + displacement;
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
        int number = 0;
        if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr))
            text.source = " " + SourcePath(file, dwfl_line_comp_dir(line)) + " line " + std::to_string(number);
    }
    return text;
}

// Returns "" when no module holds the address or the module has no debug information for it;
// lookup - bias is the address as the module's DWARF states it.
std::string DwarfSession::FrameVariables(uint64_t pc, bool exact, const FrameState& state) {
    uint64_t lookup = exact ? pc : pc - 1;
    Dwfl_Module* module = dwfl_addrmodule(m_Dwfl, lookup);
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = module ? dwfl_module_addrdie(module, lookup, &bias) : nullptr;
    if (!cu)
        return "";
    return FrameVariablesText(m_Writer, cu, lookup - bias, bias, state);
}

namespace {

struct ModuleSearch {
    uint64_t base;
    Dwfl_Module* found;
};

// The module mapped first at the base the report shows. Not by its path: the report masks a secret that stands in a
// path, and what is written may never change what is read.
int MatchModule(Dwfl_Module* module, void**, const char*, Dwarf_Addr start, void* argument) {
    auto* search = static_cast<ModuleSearch*>(argument);
    if (start == search->base) {
        search->found = module;
        return DWARF_CB_ABORT;
    }
    return DWARF_CB_OK;
}

}  // namespace

// libdwfl gives each module's start address; the first whose start equals `base` is listed, over
// all of its compile units.
bool DwarfSession::ModuleVariables(uint64_t base, std::string& text) {
    ModuleSearch search{base, nullptr};
    dwfl_getmodules(m_Dwfl, MatchModule, &search, 0);
    if (!search.found)
        return false;
    ModuleVariableLister lister(m_Writer);
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* cu = nullptr; (cu = dwfl_module_nextcu(search.found, cu, &bias)) != nullptr;)
        lister.AddUnit(cu, bias);
    text = lister.Text();
    return true;
}

namespace {

// The lister's text is dropped: what matters is what the writer records in find-only mode.
// Returning OK goes on to the next module.
int FindInModule(Dwfl_Module* module, void**, const char*, Dwarf_Addr, void* argument) {
    auto* writer = static_cast<const VariableWriter*>(argument);
    ModuleVariableLister lister(*writer);
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* cu = nullptr; (cu = dwfl_module_nextcu(module, cu, &bias)) != nullptr;)
        lister.AddUnit(cu, bias);
    return DWARF_CB_OK;
}

}  // namespace

// Restores whatever find-only setting was in force before, so this can be called in either mode.
void DwarfSession::FindModuleVariables() {
    bool wasFindOnly = m_Writer.FindOnly();
    m_Writer.SetFindOnly(true);
    dwfl_getmodules(m_Dwfl, FindInModule, &m_Writer, 0);
    m_Writer.SetFindOnly(wasFindOnly);
}

}  // namespace errorreporting::helper
