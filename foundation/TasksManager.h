#pragma once
// CTasksManager: the service's task list and the test whether a task is due, which moves the task on as it
// answers. The list does not own its tasks: the settings object's task slots do.
#include <ctime>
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

    // Whether `task` is due at `now`; moves its next run, and at times its window start, as a side effect.
    // The task thread passes the current time; tests pass their own clock.
    bool IsTaskDue(CTaskItem* task, time_t now);

  private:
    // Steps the window on to the next day when the advanced next run has left it; always due.
    bool FinishDue(CTaskItem* task);

    std::vector<CTaskItem*> m_Tasks;
    CLogging* m_pLogging;
};
