#include "errorreporting/helper/HelperRun.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "errorreporting/CrashHelperProtocol.h"
#include "errorreporting/helper/DumpCompletion.h"
#include "errorreporting/helper/DwarfSession.h"
#include "errorreporting/helper/MaskedMemory.h"
#include "errorreporting/helper/ReportCompletion.h"
#include "errorreporting/helper/TracedProcess.h"

namespace errorreporting::helper {
namespace {

bool ReadRequest(HelperRequest& request) {
    char* p = reinterpret_cast<char*>(&request);
    size_t left = sizeof request;
    while (left > 0) {
        ssize_t got = ::read(kHelperRequestFd, p, left);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        left -= static_cast<size_t>(got);
    }
    return request.magic == kHelperMagic && request.version == kHelperVersion;
}

void Say(const std::string& text) {
    std::string line = text + "\n";
    // The handler may have given up already: no SIGPIPE for that.
    if (::send(kHelperAnswerFd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno == ENOTSOCK) {
        ssize_t ignored = ::write(kHelperAnswerFd, line.data(), line.size());
        (void)ignored;
    }
}

// Why the report and the minidump could not be completed.
int Answer(const std::string& reason) {
    Say(reason);
    return 1;
}

// Both are complete: the completed report has `size` bytes.
int AnswerDone(size_t size) {
    Say(std::string(kHelperDone) + " " + std::to_string(size));
    return 0;
}

bool ReadWhole(int fd, std::string& text) {
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

bool WriteWhole(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t done = ::write(fd, p, left);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        left -= static_cast<size_t>(done);
    }
    return ::fsync(fd) == 0;
}

// Whether the crash's program counter lies outside executable memory while the word on top of its stack is a
// return address into it; if so, `registers` become the caller's as the return would leave them.
bool ReturnedFromData(const RemoteMemory& memory, const std::vector<MapEntry>& maps, ThreadRegisters& registers) {
    constexpr unsigned kRsp = 7;
    constexpr unsigned kRip = 16;
    const MapEntry* code = FindMapEntry(maps, registers.registers[kRip]);
    if (code && code->executable)
        return false;
    uint64_t returnAddress = 0;
    if (!memory.Read(registers.registers[kRsp], &returnAddress, sizeof returnAddress))
        return false;
    const MapEntry* caller = FindMapEntry(maps, returnAddress);
    if (!caller || !caller->executable)
        return false;
    registers.registers[kRip] = returnAddress;
    registers.registers[kRsp] += sizeof returnAddress;
    return true;
}

}  // namespace

int RunHelper() {
    static HelperRequest request;
    if (!ReadRequest(request))
        return Answer("it was handed no crash to read");
    // It serves the process that started it, nothing else.
    if (request.processId != ::getppid())
        return Answer("it was not started by the crashed process");
    if (request.frameCount > kMaxFrames)
        request.frameCount = kMaxFrames;
    if (request.secrets.count > kMaxSecretSpans)
        request.secrets.count = kMaxSecretSpans;

    TracedProcess traced(request.processId, request.threadId);
    std::string error;
    if (!traced.Attach(error))
        return Answer(error);
    std::vector<MapEntry> maps = ReadMaps(request.processId);

    std::string report;
    if (!ReadWhole(kHelperReportFd, report))
        return Answer(std::string("it could not read the report: ") + std::strerror(errno));
    if (report.size() != request.layout.size || !LayoutFits(request.layout, report.size()))
        return Answer("the report is not the one the handler wrote");

    // The command line's and the environment's secrets, and the values the variables' names mask as they are found.
    MaskedMemory masked(request.secrets);
    DwarfSession session(request.processId, &masked);
    if (!session.Open(error))
        return Answer(error);
    RemoteMemory memory(request.processId);

    // Every thread's frames: the crashing thread's from its registers at the crash, the others' from where they
    // stopped.
    std::vector<ThreadRegisters> threads;
    // A crash at a program counter outside the process's code (a call through a bad pointer into data) has no
    // unwinding rule there: it is unwound from the return address the call left on top of the stack, so that the
    // calling frame and its variables are found; the crash's own frame is put before it.
    bool calledIntoData = false;
    ThreadRegisters crashed;
    if (request.hasContext) {
        crashed = ContextRegisters(request.threadId, request.registers, request.floatState);
        ThreadRegisters caller = crashed;
        calledIntoData = ReturnedFromData(memory, maps, caller);
        threads.push_back(calledIntoData ? caller : crashed);
    }
    for (const StoppedThread& thread : traced.Threads())
        threads.push_back(StoppedRegisters(thread));
    std::vector<std::vector<UnwoundFrame>> unwound = session.Unwind(threads, kMaxFrames * 2);
    if (calledIntoData)
        session.PutCrashedFrameFirst(crashed, unwound[0]);

    // The state of each frame of the report's call stack: the unwound frame with the same program counter has the
    // registers; without one, only what the report's own frame address gives.
    std::vector<FrameState> states(request.frameCount);
    size_t next = 0;
    for (uint32_t i = 0; i < request.frameCount; ++i) {
        const HelperFrame& frame = request.frames[i];
        bool matched = false;
        for (size_t k = next; request.hasContext && k < unwound[0].size(); ++k) {
            if (unwound[0][k].pc == frame.pc) {
                states[i] = unwound[0][k].state;
                next = k + 1;
                matched = true;
                break;
            }
        }
        if (!matched)
            states[i] = session.ReportedFrameState(request.frames, request.frameCount, i);
    }

    // What the variables' names mask, first, in every frame of every thread and in every module, whichever sections
    // are written: its copies are blanked in all of them.
    // A thread with a frame whose variables a frame base outside its stack would place (RBP held something else
    // at the crash) has its stack kept as the handler closed it: what lies there cannot be told apart.
    session.SetMaps(&maps);
    session.SetFindOnly(true);
    for (uint32_t i = 0; i < request.frameCount; ++i)
        session.FrameVariables(request.frames[i].pc, request.frames[i].exact != 0, states[i]);
    bool crashedUnplaced = session.TakeFrameUnplaced();
    std::set<pid_t> unplacedThreads;
    const size_t firstStopped = request.hasContext ? 1 : 0;
    for (size_t t = 0; t < unwound.size(); ++t) {
        for (const UnwoundFrame& frame : unwound[t])
            session.FrameVariables(frame.pc, frame.exact, frame.state);
        if (!session.TakeFrameUnplaced())
            continue;
        if (t < firstStopped)
            crashedUnplaced = true;
        else if (t - firstStopped < traced.Threads().size())
            unplacedThreads.insert(traced.Threads()[t - firstStopped].id);
    }
    session.FindModuleVariables();
    session.SetFindOnly(false);
    masked.Prepare(memory);

    uint32_t wanted = request.flags;
    std::vector<FrameAddition> additions;
    if (wanted & flags::kCallStack) {
        for (uint32_t i = 0; i < request.frameCount; ++i) {
            const HelperFrame& frame = request.frames[i];
            bool exact = frame.exact != 0;
            FrameAddition addition;
            FrameText text = session.Describe(frame.pc, exact);
            addition.function = text.function;
            addition.source = text.source;
            if (wanted & flags::kFrameVariables) {
                addition.withVariables = true;
                addition.variables = session.FrameVariables(frame.pc, exact, states[i]);
            }
            additions.push_back(std::move(addition));
        }
    }

    std::map<uint64_t, std::string> moduleVariables;
    if ((wanted & flags::kModules) && (wanted & flags::kModuleVariables)) {
        for (uint64_t base : ReportedModules(report, request.layout)) {
            std::string text;
            if (session.ModuleVariables(base, text))
                moduleVariables[base] = text;
        }
    }
    // Whatever the writing found that the looking did not.
    masked.Prepare(memory);
    crashedUnplaced = session.TakeFrameUnplaced() || crashedUnplaced;

    std::string dumpNote;
    if (request.hasDump && !CompleteMiniDump(kHelperDumpFd, request, traced.Threads(), maps, masked, crashedUnplaced,
                                             unplacedThreads, error))
        dumpNote = std::string(kLineEnd) + "Minidump Threads: Crash helper could not add the other threads (" + error +
                   "); stack bytes that unwinding does not need may stay blanked" + kLineEnd;

    std::string completed = CompleteReport(report, request.layout, additions, moduleVariables, masked, &memory,
                                           request.hasContext ? request.registers : nullptr, crashedUnplaced) +
                            masked.MaskCopies(dumpNote);
    if (!WriteWhole(kHelperNewReportFd, completed))
        return Answer(std::string("it could not write the completed report: ") + std::strerror(errno));
    traced.Detach();
    return AnswerDone(completed.size());
}

}  // namespace errorreporting::helper
