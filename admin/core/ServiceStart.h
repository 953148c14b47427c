#pragma once
// What the service page's Start, Stop and Restart buttons do, without the page: the questions before a start
// (unsaved changes, no account, a port outside 1 to 65535), the start and stop themselves through the application
// object, and the boxes that say a failure.
//
// User-interface thread only; a stop blocks it until the service has stopped or the stop time-out has passed.
#include <cstdint>
#include <functional>
#include <string>

class CTarvikMvaneApp;

namespace admin {

class CMessageBoxes;

// Applies every page of the sheet that has been created, in page order; false when one of them could not apply
// (it has said why, a save that failed included).
using ApplyCreatedPages = std::function<bool()>;

// The questions before a start, in their order: unsaved changes (Yes applies every created page; a save that
// fails is said and then the start is offered once more), no account, an invalid port. True when the service is
// to be started: no question was answered No.
bool AskStartQuestions(CTarvikMvaneApp& app, CMessageBoxes& boxes, const ApplyCreatedPages& applyPages);

// The command that installs the service, for a page that finds none installed: the service program in the
// program's folder with "-install", as a root shell takes it (a word quoted where the shell would split or read it),
// after "TARVIK_SYSROOT=..." when the program runs on a machine root other than "/", and with "-U:user" when the
// settings folder belongs to that user rather than root (the root is laid out for a service of that user).
// `afterRoot` stands between "TARVIK_SYSROOT=..." and the program: a blank, or a shell's line continuation
// (" \\\n  ") for a command shown on lines of their own.
std::string ServiceInstallCommand(const std::string& programFolder, const std::string& settingsFolder,
                                  const std::string& afterRoot = " ");

// The start (or the continuing of a paused service) after the questions; a start that fails is said, with what the
// service said of why when it stopped during its start. The result of ControlServiceState.
uint32_t StartServiceAndSay(CTarvikMvaneApp& app, CMessageBoxes& boxes);
// The stop with its dependents; a stop that fails is said. The service manager's result. (A restart is the
// questions, then the stop and the start, also when the stop failed; a restart the questions end leaves the service
// as it is.)
uint32_t StopServiceAndSay(CTarvikMvaneApp& app, CMessageBoxes& boxes);

}  // namespace admin
