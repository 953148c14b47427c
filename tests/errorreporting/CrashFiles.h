#pragma once
// How the crash tests run a host, and what they read out of a crash's files: the bytes of the report's memory dumps,
// the crashing thread's context in the minidump, a secret in its wide forms, and how the host ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "errorreporting/MiniDumpFormat.h"

extern char** environ;

namespace crashfiles {

struct HostRun {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs `argv` with this process's environment plus `extra` ("NAME=value"), its output in files under `folder`.
inline HostRun RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> args, envs;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment)
        envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    std::string outPath = folder + "/.stdout", errPath = folder + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    HostRun run;
    pid_t child = 0;
    if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), envs.data()) != 0) {
        run.status = -1;
    } else {
        waitpid(child, &run.status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = testsupport::ReadFile(outPath);
    run.err = testsupport::ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

// The bytes of the report's memory dumps ("Raw Stack Dump" and "Machine code" rows) by their addresses, laid end to
// end where they meet; a byte the report masks ("**") reads as '*'.
inline std::string DumpedBytes(const std::string& report) {
    std::map<uint64_t, char> bytes;
    std::regex row(R"(\n   0x([0-9A-F]{16})((?: (?:[0-9A-F]{2}|\*\*|-))+))");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), row); it != std::sregex_iterator(); ++it) {
        uint64_t address = std::stoull((*it)[1], nullptr, 16);
        std::istringstream tokens((*it)[2]);
        for (std::string token; tokens >> token;) {
            if (token != "-")
                bytes[address++] = token == "**" ? '*' : static_cast<char>(std::stoul(token, nullptr, 16));
        }
    }
    std::string text;
    uint64_t next = 0;
    for (const auto& [address, byte] : bytes) {
        if (address != next)
            text += '\n';
        text += byte;
        next = address + 1;
    }
    return text;
}

// The context of the first thread of a minidump's thread list: the crashing thread's.
inline bool CrashingThreadContext(const std::string& dump, errorreporting::MdContextAmd64& context) {
    using namespace errorreporting;
    MdHeader header{};
    if (dump.size() < sizeof header)
        return false;
    memcpy(&header, dump.data(), sizeof header);
    for (uint32_t i = 0; i < header.streamCount; ++i) {
        MdDirectory stream{};
        size_t at = header.streamDirectoryRva + i * sizeof stream;
        if (at + sizeof stream > dump.size())
            return false;
        memcpy(&stream, dump.data() + at, sizeof stream);
        MdThread thread{};
        if (stream.streamType != kThreadList || stream.location.rva + 4 + sizeof thread > dump.size())
            continue;
        memcpy(&thread, dump.data() + stream.location.rva + 4, sizeof thread);
        if (thread.context.dataSize != sizeof context || thread.context.rva + sizeof context > dump.size())
            return false;
        memcpy(&context, dump.data() + thread.context.rva, sizeof context);
        return true;
    }
    return false;
}

// `text` in UTF-16LE and UTF-32LE, one character a byte of it (the tests' secrets are ASCII).
inline std::string Widened(const std::string& text, size_t width) {
    std::string wide;
    for (char c : text) {
        wide += c;
        wide.append(width - 1, '\0');
    }
    return wide;
}

// The bytes of a piece of a secret's form that the tests take for a copy: eight, as in the secret itself, but
// sixteen in UTF-32LE, where eight bytes are two characters only: two small numbers, which memory holds side by side
// by chance whatever the characters are. Sixteen are four characters, as eight bytes of UTF-16LE are.
inline size_t PieceBytes(size_t width) {
    return width == 4 ? 16 : 8;
}

// How a host ended: its signal, or its exit status (97: the host's allocation trap caught an allocation).
inline std::string Describe(int status) {
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status)) + (WEXITSTATUS(status) == 97 ? " (allocated)" : "");
    return "status " + std::to_string(status);
}

}  // namespace crashfiles
