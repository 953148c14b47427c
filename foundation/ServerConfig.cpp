/*
 * Resets the settings to their defaults before a load and adds the automatic update task after it.
 * ResetForLoad must run before the reader fills anything, because it also takes the tasks of an
 * earlier load off the task list and frees them. CreateAutoUpdateTask depends on m_UpdateCheck,
 * which the reader sets.
 */
#include "foundation/ServerConfig.h"

#include "foundation/ConfigFormat.h"
#include "foundation/TasksManager.h"

CServerConfig::CServerConfig() : m_QueueCheckTime(configformat::kDefaultQueueCheckTime) {}

CServerConfig::~CServerConfig() = default;

void CServerConfig::ResetForLoad(const ConfigLoadContext& context) {
    using namespace configformat;
    // SettingsFolder ends in '/', so both archive folders become <settings folder><archive folder
    // name>/.
    const std::string archive = context.SettingsFolder + kArchiveFolderName + "/";
    m_ArchiveFolder = archive;
    m_LogArchiveFolder = archive;
    m_ArchiveKeepDaily = kDefaultArchivingKeepDaily;
    m_ArchiveDelete = kDefaultArchivingDelete;
    m_UseArchiving = kDefaultUseArchiving;
    m_ArchivingPeriod = kDefaultArchivingPeriod;
    LogLevel = kDefaultLogLevel;
    m_LogUseArchiving = kDefaultLogUseArchiving;
    m_LogArchivingPeriod = kDefaultLogArchivingPeriod;
    m_QueueCheckTime = kDefaultQueueCheckTime;
    m_StoreFolder = context.DropFolder;

    m_UpdateCheck = m_UpdateEmail = m_UpdateDwnld = m_UpdateInstall = false;
    m_ConfigLoaded = false;
    UseOutboundPop3 = false;
    ServerIP.clear();
    ServerPort = kDefaultServerPort;
    m_ServerPortText.clear();
    UseSSL = false;

    // A task of an earlier load leaves the task list before its slot lets it go.
    for (auto& slot : m_Tasks) {
        if (slot && context.Tasks)
            context.Tasks->RemoveTask(slot.get());
        slot.reset();
    }
    m_TaskCount = 0;
    m_LoadProblem.clear();
}

void CServerConfig::CreateAutoUpdateTask(const ConfigLoadContext& context, time_t now) {
    // Slot 0 stays empty. With 148 tasks the new task goes to slot 149, the last slot; with 149
    // tasks none is added.
    if (!m_UpdateCheck || m_TaskCount + 1 >= kTaskSlots)
        return;
    // The pre-increment puts the first task in slot 1, and m_TaskCount stays the index of the last
    // filled slot.
    m_Tasks[++m_TaskCount] = MakeAutoUpdateTask(now);
    if (context.Tasks)
        context.Tasks->AddTask(m_Tasks[m_TaskCount].get());
}
