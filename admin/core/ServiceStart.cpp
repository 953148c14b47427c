#include "admin/core/ServiceStart.h"

#include <sys/stat.h>

#include <string>

#include "admin/core/MessageBoxes.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Utility.h"
#include "platform/MachineRoot.h"
#include "platform/OwnedFolder.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace admin {

namespace {

bool Answered(CMessageBoxes& boxes, const std::string& question, MessageAnswer answer) {
    return boxes.Show(question, MessageIcon::Question, MessageButtons::YesNo) == answer;
}

}  // namespace

bool AskStartQuestions(CTarvikMvaneApp& app, CMessageBoxes& boxes, const ApplyCreatedPages& applyPages) {
    if (app.m_Config.m_bModified && Answered(boxes, LoadText(StringId::UnsavedChangesQuestion), MessageAnswer::Yes)) {
        // The page that could not apply has said why; the start goes on only when it is wanted all the same.
        if (applyPages && !applyPages() &&
            Answered(boxes, LoadText(StringId::SaveFailedStartQuestion), MessageAnswer::No))
            return false;
    }
    bool go = true;
    if (app.m_Config.GetAccountCount() <= 0)
        go = !Answered(boxes, LoadText(StringId::NoAccountsQuestion), MessageAnswer::No);
    // Asked also after a No above; the port is shown as the file holds it, all 64 bits.
    const int64_t port = app.m_Config.m_ServerPort;
    if (!configformat::IsListenPort(port)) {
        const std::string text = FillText(LoadText(StringId::InvalidPortQuestion), {std::to_string(port)});
        go = !Answered(boxes, text, MessageAnswer::No) && go;
    }
    return go;
}

namespace {

// A word as a shell takes it: as it is when it holds nothing the shell would split or read, else in single quotes.
std::string ShellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./-:+,@%=") == std::string::npos;
    if (plain)
        return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string ServiceInstallCommand(const std::string& programFolder, const std::string& settingsFolder,
                                  const std::string& afterRoot) {
    std::string command = ShellWord(programFolder + CTarvikMvaneApp::kServiceName) + " -install";
    // A settings folder laid out for a user of its own is the install's for that user only: one for root refuses it.
    struct stat folder {};
    if (!settingsFolder.empty() && ::stat(settingsFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
        folder.st_uid != 0)
        command += " " + ShellWord("-U:" + platform::UserName(folder.st_uid));
    const std::string root = platform::MachineRoot();
    if (root != "/")
        command = "TARVIK_SYSROOT=" + ShellWord(root) + afterRoot + command;
    return command;
}

namespace {

// One service operation; a failure is said with its reason: what a service that could not start said of why, else
// the system's text.
uint32_t ControlAndSay(CTarvikMvaneApp& app, CMessageBoxes& boxes, int operation, StringId failure) {
    std::string reason;
    const uint32_t code = app.ControlServiceState(operation, &reason);
    if (code != 0)
        boxes.Show(FillText(LoadText(failure), {reason.empty() ? CUtility::GetSystemErrorText(code) : reason}),
                   MessageIcon::Warning);
    return code;
}

}  // namespace

uint32_t StartServiceAndSay(CTarvikMvaneApp& app, CMessageBoxes& boxes) {
    return ControlAndSay(app, boxes, 0, StringId::StartFailed);
}

uint32_t StopServiceAndSay(CTarvikMvaneApp& app, CMessageBoxes& boxes) {
    return ControlAndSay(app, boxes, 1, StringId::StopFailed);
}

}  // namespace admin
