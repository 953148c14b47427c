#pragma once
// The crash helper's whole run: reads the request from the crash handler, stops the crashed process's other
// threads, looks for the values that variables' names mask in every thread's frames and every module (whatever the
// report shows, so that what is masked does not depend on which sections are written; a crash in data is unwound
// from the return address its call left), completes the minidump and the report, lets the threads go and answers.
// The descriptors it works on are listed in errorreporting/CrashHelperProtocol.h. Returns the program's exit status (0
// when it answered "ok").
//
// Runs on the helper program's only thread.
namespace errorreporting::helper {

int RunHelper();

}  // namespace errorreporting::helper
