#pragma once
// CTaskItem: one scheduled task of the service - when it runs next, how often it repeats, the daily window it
// belongs to, on which days it applies and whose task it is. The due test lives in CTasksManager.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Kinds of task.
enum : int {
    TASK_DAILY = 0,
    TASK_WEEKLY = 1,   // on the weekdays flagged in m_DayFlags
    TASK_MONTHLY = 2,  // on m_DayOfMonth
};

// The owner of the automatic update task; owners from 0 on are accounts.
inline constexpr int TASK_OWNER_AUTOUPDATE = -8;

class CTaskItem {
  public:
    // The four times 0, an empty name and `dayCount` day flags, all 0.
    explicit CTaskItem(int dayCount);
    virtual ~CTaskItem() = default;

    int m_Number = 0;             // set by the creator; nothing reads it
    time_t m_NextRun = 0;         // when the task comes due next (its local hour, minute and day count)
    time_t m_RepeatInterval = 0;  // only its local hour and minute count: the interval of a repeating task
    time_t m_WindowStart = 0;     // start of the daily window
    time_t m_WindowEnd = 0;       // end of the daily window; never moved
    int m_Repeat = 0;             // > 0: repeats by the interval; otherwise once a day
    int m_Kind = TASK_DAILY;
    std::string m_Name;
    int m_DayOfMonth = 0;         // 1..31, for a monthly task
    std::vector<int> m_DayFlags;  // weekly task: index 0 Monday .. 6 Sunday
    int m_Busy = 0;               // set by the task thread while the action runs
    int m_Owner = 0;
    time_t m_LastDue = 0;  // when the due test last answered due; 0: never
};

// The automatic update task ("Public Autoupdater") as the service creates it when it starts at `now`: a daily
// window from the start minute to 23:10 of that day, repeating every 59 minutes. A start inside the window puts
// the next run on the same clock minute of a later day (a local day, also across a change of summer time); the due
// test compares only hour and minute, so the task first comes due in the minute of the start either way.
std::unique_ptr<CTaskItem> MakeAutoUpdateTask(time_t now);
