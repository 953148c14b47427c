/*
 * Watches one folder and hands its changes to callbacks by kind. Open checks the folder, opens the
 * platform watcher and arms it. Each Wait then takes the queued changes, turns each into a
 * FileSystemEvent and calls the slot for its kind; writes go to m_OnWritten and lost changes to
 * m_OnOverflow. While not armed, Wait only sleeps, and Stop ends both the platform wait and that
 * sleep, so one thread can loop on Wait while another calls Stop. An error or a removed folder
 * disarms the watch until it is armed again, and asks through m_OnOverflow for a look at the whole
 * folder.
 */
#include "mailstore/FileSystemWatcher.h"

#include <chrono>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "platform/ErrorText.h"
#include "platform/PathText.h"

std::string FileSystemEvent::GetFullPath() const {
    return platform::JoinPath(m_Directory, m_Name);
}

std::string FileSystemEvent::GetNewFullPath() const {
    return platform::JoinPath(m_Directory, m_NewName);
}

cFileSystemWatcher::cFileSystemWatcher(const std::string& path, CLogging* log) : m_pLogging(log) {
    if (!Open(path))
        Close();
}

cFileSystemWatcher::~cFileSystemWatcher() {
    Close();
}

void cFileSystemWatcher::SetStopSignal(const platform::WorkerSignal* signal) {
    m_pSignal = signal;
    // Wait's platform wait also ends when the signal's descriptor is ready; a null signal passes
    // -1.
    m_Watcher.WakeOn(signal ? signal->GetFd() : -1);
}

void cFileSystemWatcher::Log(const std::string& text) {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

bool cFileSystemWatcher::Open(const std::string& path) {
    Close();
    m_Path = platform::WithSlash(path);
    // Every failure below calls Close, so a failed Open leaves m_Path empty and the watcher
    // closed.
    if (m_Path.empty() || !CUtility::DirectoryExists(m_Path)) {
        Close();
        return false;
    }
    if (uint32_t code = m_Watcher.Open(m_Path); code != platform::win32::kSuccess) {
        Log(Format("ReadDirectoryChangesW error %s ", CUtility::GetSystemErrorText(code).c_str()));
        Close();
        return false;
    }
    // Stop flag 0 keeps the watch armed across Wait calls; a non-zero flag would disarm it after
    // one round.
    if (!Watch(0)) {
        Close();
        return false;
    }
    return true;
}

void cFileSystemWatcher::Close() {
    m_Path.clear();
    m_Watcher.Close();
    m_Watching = false;
    m_StopFlag = 0;
}

void cFileSystemWatcher::SetCallback(int slot, FileSystemCallback callback) {
    if (slot >= 0 && slot < SlotCount)
        m_Callbacks[slot] = std::move(callback);
}

bool cFileSystemWatcher::Watch(int stopFlag) {
    if (!IsOpen())
        return false;
    // inotify keeps queueing once the watch is added; arming only decides whether Wait hands the changes on.
    m_StopFlag = stopFlag;
    m_Watching = true;
    return true;
}

void cFileSystemWatcher::Stop() {
    m_Stopped.store(true);
    m_Watcher.Stop();
    {
        // Notifying under the sleep mutex means a Sleep that has checked m_Stopped but not yet
        // begun waiting cannot miss this wake.
        std::lock_guard<std::mutex> lock(m_SleepMutex);
        m_SleepWake.notify_all();
    }
    if (m_pSignal)
        m_pSignal->Notify();
}

void cFileSystemWatcher::Sleep(int milliseconds) {
    if (m_pSignal) {
        // The workers' own wait, which the signal ends; Stop wakes it too.
        auto stopped = [this] { return m_Stopped.load(); };
        // A negative time waits with no limit, until the signal is raised or Stop is called.
        if (milliseconds >= 0)
            m_pSignal->WaitFor(std::chrono::milliseconds(milliseconds), stopped);
        else
            m_pSignal->Wait([&] { return m_pSignal->IsRaised() || stopped(); });
        return;
    }
    std::unique_lock<std::mutex> lock(m_SleepMutex);
    auto stopped = [this] { return m_Stopped.load(); };
    if (milliseconds < 0)
        m_SleepWake.wait(lock, stopped);
    else
        m_SleepWake.wait_for(lock, std::chrono::milliseconds(milliseconds), stopped);
}

void cFileSystemWatcher::EndWatching(const std::string& why) {
    Log(why);
    m_Watching = false;
    // From now on only a look at the whole folder finds new files.
    if (m_OnOverflow)
        m_OnOverflow();
}

void cFileSystemWatcher::Wait(int milliseconds) {
    // A raised signal or a Stop returns at once, so the caller's loop can see it and end.
    if (m_Stopped.load() || (m_pSignal && m_pSignal->IsRaised()))
        return;
    if (!IsWatching()) {
        Sleep(milliseconds);
        return;
    }
    std::vector<platform::DirectoryEvent> changes;
    uint32_t code = m_Watcher.Wait(milliseconds, changes);
    // A timeout, or a wait aborted by Stop, is no error: the watch stays armed.
    if (code == platform::win32::kWaitTimeout || code == platform::win32::kOperationAborted)
        return;
    if (code != platform::win32::kSuccess) {
        EndWatching(Format("FileSystemWatcherCallback error %s ", CUtility::GetSystemErrorText(code).c_str()));
        return;
    }
    for (const platform::DirectoryEvent& change : changes) {
        // Checked before each change, because a callback or EndWatching may disarm or stop the
        // watcher partway through; the rest of the batch is then dropped.
        if (!m_Watching || m_Stopped.load() || (m_pSignal && m_pSignal->IsRaised()))
            break;
        Dispatch(change);
    }
    // A non-zero flag from Watch makes each arming good for one round of changes only.
    if (m_StopFlag != 0)
        m_Watching = false;
}

void cFileSystemWatcher::Call(int slot, const FileSystemEvent& event) {
    if (m_Callbacks[slot])
        m_Callbacks[slot](event);
}

void cFileSystemWatcher::Dispatch(const platform::DirectoryEvent& change) {
    using Kind = platform::DirectoryEvent::Kind;
    FileSystemEvent event;
    event.m_Directory = m_Path;
    event.m_Name = change.name;
    event.m_IsDirectory = change.isDirectory;
    switch (change.kind) {
        case Kind::Created:
            event.m_Kind = FileSystemEvent::Created;
            Call(SlotCreated, event);
            break;
        case Kind::Modified:  // closed after writing: the file is complete
            event.m_Kind = FileSystemEvent::Modified;
            Call(SlotModified, event);
            break;
        case Kind::Written:  // written to; complete only once closed
            event.m_Kind = FileSystemEvent::Written;
            if (m_OnWritten)
                m_OnWritten(event);
            break;
        case Kind::Deleted:
        case Kind::MovedOut:  // gone from this folder, as a removal
            event.m_Kind = FileSystemEvent::Deleted;
            Call(SlotDeleted, event);
            break;
        case Kind::Renamed:
            event.m_Kind = FileSystemEvent::Renamed;
            event.m_NewName = change.newName;
            Call(SlotRenamed, event);
            break;
        // An empty m_Name marks a file that came from elsewhere; its name goes in m_NewName, as
        // the new name of a rename.
        case Kind::MovedIn:  // a rename from another folder: no old name here
            event.m_Kind = FileSystemEvent::Renamed;
            event.m_Name.clear();
            event.m_NewName = change.name;
            Call(SlotRenamed, event);
            break;
        // Unlike FolderGone, lost changes leave the watch armed; the callback only asks for a look
        // at the whole folder.
        case Kind::Overflow:
            if (m_OnOverflow)
                m_OnOverflow();
            break;
        // The folder itself is gone, so the watch is disarmed with the path-not-found text logged.
        case Kind::FolderGone:
            EndWatching(Format("FileSystemWatcherCallback error %s ",
                               CUtility::GetSystemErrorText(platform::win32::kPathNotFound).c_str()));
            break;
    }
}
