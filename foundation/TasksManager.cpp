#include "foundation/TasksManager.h"

#include <algorithm>

#include "foundation/Format.h"
#include "foundation/Logging.h"

namespace {

constexpr time_t kDay = 86400;

// The local hour, minute and day of the month of a time; a time that cannot be converted counts as -1, -1, 0.
struct LocalParts {
    int hour = -1;
    int minute = -1;
    int day = 0;
};

LocalParts Local(time_t t) {
    struct tm parts {};
    if (!localtime_r(&t, &parts))
        return {};
    return {parts.tm_hour, parts.tm_min, parts.tm_mday};
}

// The minute of the day.
int MinuteOfDay(const LocalParts& p) {
    return p.hour * 60 + p.minute;
}
// The window measure: the day of the month is added as it is, so it only separates times of the same clock
// minute on different days; the roll-over below depends on exactly this.
int WindowValue(const LocalParts& p) {
    return p.hour * 60 + p.minute + p.day;
}

time_t IntervalSeconds(const CTaskItem& task) {
    const LocalParts p = Local(task.m_RepeatInterval);
    return static_cast<time_t>(p.hour) * 3600 + static_cast<time_t>(p.minute) * 60;
}

// Whether two times fall in the same minute of the local calendar (date and clock minute).
bool SameLocalMinute(time_t a, time_t b) {
    struct tm x {};
    struct tm y {};
    if (!localtime_r(&a, &x) || !localtime_r(&b, &y))
        return false;
    return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday && x.tm_hour == y.tm_hour && x.tm_min == y.tm_min;
}

}  // namespace

void CTasksManager::RemoveTask(const CTaskItem* task) {
    m_Tasks.erase(std::remove(m_Tasks.begin(), m_Tasks.end(), task), m_Tasks.end());
}

bool CTasksManager::WouldBeDue(const CTaskItem& task, time_t now) {
    // The test below knows only the clock minute, not the date: each scheduled run happens once all the same. Not
    // again in the local minute of the last run (the end of summer time repeats an hour; the next run of a daily
    // task has the same clock minute), nor, once the clock was set back, before the last run's moment; a clock set
    // back by more than a day is a clock put right, and the task runs by it.
    if (task.m_LastDue != 0 &&
        (SameLocalMinute(now, task.m_LastDue) || (now < task.m_LastDue && task.m_LastDue - now < kDay)))
        return false;
    const LocalParts current = Local(now);
    const LocalParts next = Local(task.m_NextRun);
    if (MinuteOfDay(current) == MinuteOfDay(next))
        return true;
    // Not yet today, or missed earlier on another day of the month: not due.
    return MinuteOfDay(next) < MinuteOfDay(current) && next.day == current.day;
}

bool CTasksManager::IsTestedOn(const CTaskItem& task, const struct tm& local) {
    switch (task.m_Kind) {
        case TASK_DAILY:
            return true;
        case TASK_WEEKLY: {
            int index = GetDayIndex(local.tm_wday + 1);
            return index >= 0 && static_cast<size_t>(index) < task.m_DayFlags.size() &&
                   task.m_DayFlags[static_cast<size_t>(index)] != 0;
        }
        case TASK_MONTHLY:
            return task.m_DayOfMonth == local.tm_mday;
        default:
            return false;
    }
}

void CTasksManager::RunDueTasks(time_t now, const std::function<void(CTaskItem&)>& run) {
    struct tm local {};
    ::localtime_r(&now, &local);
    for (CTaskItem* task : m_Tasks) {
        if (!IsTestedOn(*task, local))
            continue;
        // Weekly and monthly tasks are only moved on: no action is bound to them.
        if (IsTaskDue(task, now) && task->m_Kind == TASK_DAILY && run)
            run(*task);
    }
}

time_t CTasksManager::NextLookTime(time_t now, time_t until) const {
    auto anyDue = [this](time_t at) {
        struct tm local {};
        if (!::localtime_r(&at, &local))
            return false;
        for (const CTaskItem* task : m_Tasks)
            if (IsTestedOn(*task, local) && WouldBeDue(*task, at))
                return true;
        return false;
    };
    const time_t soon = now + 1;
    if (anyDue(soon))
        return soon;
    // Each start of a local minute after that; the answer holds for the whole of its minute. Local minutes need not
    // start on the system clock's (an offset with seconds), so each start is taken from the local time.
    for (time_t at = soon; at < until;) {
        struct tm local {};
        if (!::localtime_r(&at, &local))
            break;
        at += std::max(1, 60 - local.tm_sec);  // a leap second counts as 60
        if (at < until && anyDue(at))
            return at;
    }
    return std::max(until, soon);
}

bool CTasksManager::IsTaskDue(CTaskItem* task, time_t now) {
    const LocalParts current = Local(now);
    const LocalParts next = Local(task->m_NextRun);
    const time_t interval = IntervalSeconds(*task);

    if (!WouldBeDue(*task, now))
        return false;
    if (MinuteOfDay(current) == MinuteOfDay(next)) {
        task->m_NextRun += task->m_Repeat > 0 ? interval : kDay;
        return FinishDue(task, now);
    }

    // The run was missed earlier on this day of the month: due now, rescheduled from now.
    time_t step = kDay;
    if (task->m_Repeat > 0)
        step = (current.hour == 23 && next.hour < current.hour) ? interval + kDay : interval;
    task->m_NextRun = now + step;
    if (current.hour == 23 && Local(task->m_NextRun).hour > Local(task->m_WindowEnd).hour)
        task->m_NextRun += interval + kDay;
    return FinishDue(task, now);
}

bool CTasksManager::FinishDue(CTaskItem* task, time_t now) {
    task->m_LastDue = now;
    const LocalParts next = Local(task->m_NextRun);
    const LocalParts end = Local(task->m_WindowEnd);
    if (WindowValue(end) == WindowValue(Local(task->m_WindowStart)) || WindowValue(next) <= WindowValue(end))
        return true;
    if (end.day != next.day)
        return true;

    task->m_WindowStart += kDay;
    task->m_NextRun = task->m_WindowStart;
    if (m_pLogging) {
        const LocalParts start = Local(task->m_WindowStart);
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE,
                                     Format("TASK for account %d - Set to next day :%d:%d:%d\n", task->m_Owner,
                                            start.day, start.hour, start.minute),
                                     LogLevel::Basic);
    }
    return true;
}
