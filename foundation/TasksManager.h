#pragma once
// CTasksManager: the service's task list and the test whether a task is due, which moves the task on as it
// answers. The list does not own its tasks: the settings object's task slots do.
#include <ctime>
#include <functional>
#include <vector>

#include "foundation/TaskItem.h"

class CLogging;

class CTasksManager {
  public:
    // `log` receives the day roll-over lines (may be null).
    explicit CTasksManager(CLogging* log = nullptr) : m_pLogging(log) {}
    virtual ~CTasksManager() = default;
    CTasksManager(const CTasksManager&) = delete;
    CTasksManager& operator=(const CTasksManager&) = delete;

    void SetLogging(CLogging* log) { m_pLogging = log; }

    void AddTask(CTaskItem* task) { m_Tasks.push_back(task); }
    // Takes one task off the list (the item itself survives).
    void RemoveTask(const CTaskItem* task);
    // Empties the list; the items are not deleted.
    void RemoveAllTasks() { m_Tasks.clear(); }
    const std::vector<CTaskItem*>& GetTasks() const { return m_Tasks; }

    // A weekday 1..7 with 1 for Sunday (tm_wday + 1) as the Monday-first index of CTaskItem::m_DayFlags.
    static int GetDayIndex(int weekday) { return weekday == 1 ? 6 : weekday - 2; }

    // Whether `task` is due at `now`; moves its next run, and at times its window start, as a side effect. Each
    // scheduled run is due once, also where the clock goes back (see WouldBeDue). The task thread passes the current
    // time; tests pass their own clock.
    bool IsTaskDue(CTaskItem* task, time_t now);
    // What IsTaskDue would answer at `now`, without moving the task on.
    static bool WouldBeDue(const CTaskItem& task, time_t now);

    // Whether the task thread tests `task` on the local day `local`: a daily task every day, a weekly one on its
    // flagged weekdays, a monthly one on its day of the month, a task of another kind never.
    static bool IsTestedOn(const CTaskItem& task, const struct tm& local);
    // One look of the task thread at `now`: every task tested on today's local day goes through IsTaskDue, which
    // moves it on when it is due; `run` gets each due daily task (the only kind with an action).
    void RunDueTasks(time_t now, const std::function<void(CTaskItem&)>& run);
    // When the task thread next needs to look, after a look at `now`: one second later when a task is still due then
    // (as a look every second would find it), else the first minute start after that at which a task comes due,
    // and `until` (or now + 1, whichever is later) when none does before. The due test depends only on the local
    // minute and day, so a look at the start of each minute finds every task in the minute it comes due.
    time_t NextLookTime(time_t now, time_t until) const;

  private:
    // Notes the run at `now` and steps the window on to the next day when the advanced next run has left it;
    // always due.
    bool FinishDue(CTaskItem* task, time_t now);

    std::vector<CTaskItem*> m_Tasks;
    CLogging* m_pLogging;
};
