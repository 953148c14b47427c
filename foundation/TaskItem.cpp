#include "foundation/TaskItem.h"

namespace {

// A local time on the day of `day` at the given clock time; -1 when it cannot be made.
time_t AtLocalTime(time_t day, int hour, int minute) {
    struct tm parts {};
    if (!localtime_r(&day, &parts))
        return -1;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return mktime(&parts);
}

}  // namespace

CTaskItem::CTaskItem(int dayCount) : m_DayFlags(dayCount > 0 ? static_cast<size_t>(dayCount) : 0, 0) {}

std::unique_ptr<CTaskItem> MakeAutoUpdateTask(time_t now) {
    auto task = std::make_unique<CTaskItem>(7);
    task->m_Name = "Public Autoupdater";
    task->m_Busy = 0;
    task->m_Number = 0;
    task->m_Repeat = 1;
    task->m_Kind = TASK_DAILY;
    task->m_Owner = TASK_OWNER_AUTOUPDATE;

    struct tm current {};
    localtime_r(&now, &current);
    task->m_WindowStart = AtLocalTime(now, current.tm_hour, current.tm_min);
    task->m_WindowEnd = AtLocalTime(now, 23, 10);
    task->m_NextRun = task->m_WindowStart;

    // Only the hour and minute of the interval count: 0 h 59 min, on a fixed date.
    struct tm interval {};
    interval.tm_year = 76;
    interval.tm_mon = 5;
    interval.tm_mday = 5;
    interval.tm_min = 59;
    interval.tm_isdst = -1;
    task->m_RepeatInterval = mktime(&interval);

    const bool inWindow = now >= task->m_WindowStart && now <= task->m_WindowEnd;
    if ((inWindow || task->m_WindowStart == task->m_WindowEnd) && task->m_NextRun <= now) {
        // Whole local days: 86400 seconds would move the clock minute by an hour across a change of summer time,
        // and the start minute would then pass without its run.
        for (int days = 1; task->m_NextRun <= now && days < 400; ++days) {
            struct tm later {};
            localtime_r(&task->m_WindowStart, &later);
            later.tm_mday += days;
            later.tm_isdst = -1;
            task->m_NextRun = mktime(&later);
        }
    }
    return task;
}
