#pragma once
// The service side of our service manager, in the shape of the Win32 calls: the dispatcher that connects a
// service process to its supervisor, the control handler registration and the status reports. A process hosts
// one service.
//
// The dispatcher runs on the thread that calls it (the main thread) and calls the control handler there, as on
// Windows, while ServiceMain runs on a thread of its own. SIGTERM and SIGINT reach the handler as the stop
// control: the dispatcher blocks them and reads them from a signalfd, so no handler code runs in signal context.
// Call it before the process starts other threads, so that they inherit the blocked signals.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "osservices/ServiceTypes.h"

namespace platform {

using ServiceMainProc = void (*)(uint32_t argc, char** argv);
using HandlerProc = void (*)(uint32_t control);
using HandlerExProc = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);

struct ServiceTableEntry {
    std::string serviceName;
    ServiceMainProc serviceProc = nullptr;
};

// SERVICE_STATUS_HANDLE; 0 is none.
using ServiceStatusHandle = uintptr_t;

// StartServiceCtrlDispatcher: connects to the control channel that the supervisor handed down, runs ServiceMain
// of the started service with its arguments (the first is the service name) and calls the handler for each
// control until ServiceMain has returned. Fails with 1063 when the process was not started as a service (no
// channel), as a Windows service started from a console does.
bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

// RegisterServiceCtrlHandler(Ex), from ServiceMain. Handlers must return quickly; the supervisor waits for each.
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& serviceName, HandlerProc handler);
ServiceStatusHandle RegisterServiceCtrlHandlerEx(const std::string& serviceName, HandlerExProc handler, void* context);

// SetServiceStatus: hands the status to the supervisor, which writes it where callers read it. The service type
// and process id are the supervisor's to fill. With the stopped state, `exitText` says why the service stopped
// (see servicedb::WriteStatusFile); it is kept until the service is started again.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status, std::string_view exitText = {});

}  // namespace platform
