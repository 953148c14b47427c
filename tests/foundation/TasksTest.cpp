#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/TasksManager.h"

namespace {

// The due test works on local time: pin the zone so that day boundaries and 23:10 are the same everywhere.
class TasksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Manager.SetLogging(m_Log.Log());
        const char* old = getenv("TZ");
        m_HadTZ = old != nullptr;
        if (old)
            m_OldTZ = old;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (m_HadTZ)
            setenv("TZ", m_OldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A local time in 2024; month 1..12.
    static time_t At(int month, int day, int hour, int minute, int second = 0) {
        struct tm parts {};
        parts.tm_year = 124;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        parts.tm_isdst = -1;
        return mktime(&parts);
    }

    // Asks the due test once a minute (at second 5) in [from, to) and returns the moments it answered true.
    std::vector<time_t> DueTimes(CTaskItem& task, time_t from, time_t to) {
        std::vector<time_t> due;
        for (time_t now = from; now < to; now += 60)
            if (m_Manager.IsTaskDue(&task, now))
                due.push_back(now);
        return due;
    }

    testsupport::LogCapture m_Log;
    CTasksManager m_Manager;
    time_t m_NextBeforeLastCall = 0;

  private:
    bool m_HadTZ = false;
    std::string m_OldTZ;
};

TEST_F(TasksTest, UpdateTaskAsCreatedAtStart) {
    const time_t start = At(3, 10, 10, 0, 17);
    auto task = MakeAutoUpdateTask(start);
    EXPECT_EQ(task->m_Name, "Public Autoupdater");
    EXPECT_EQ(task->m_Owner, TASK_OWNER_AUTOUPDATE);
    EXPECT_EQ(task->m_Repeat, 1);
    EXPECT_EQ(task->m_Kind, TASK_DAILY);
    EXPECT_EQ(task->m_DayFlags.size(), 7u);
    EXPECT_EQ(task->m_WindowStart, At(3, 10, 10, 0));
    EXPECT_EQ(task->m_WindowEnd, At(3, 10, 23, 10));
    EXPECT_EQ(task->m_NextRun, At(3, 11, 10, 0));  // moved past the start, same minute
    struct tm interval {};
    localtime_r(&task->m_RepeatInterval, &interval);
    EXPECT_EQ(interval.tm_hour * 60 + interval.tm_min, 59);
}

TEST_F(TasksTest, DueInStartMinuteThenEvery59MinutesThroughTheNight) {
    const time_t start = At(3, 10, 10, 0, 17);
    auto task = MakeAutoUpdateTask(start);

    EXPECT_TRUE(m_Manager.IsTaskDue(task.get(), start));
    EXPECT_FALSE(m_Manager.IsTaskDue(task.get(), start + 1));  // same minute: advanced once only
    EXPECT_FALSE(m_Manager.IsTaskDue(task.get(), At(3, 10, 10, 0, 59)));

    const std::vector<time_t> due = DueTimes(*task, At(3, 10, 10, 1, 5), At(3, 12, 0, 0, 5));
    ASSERT_GE(due.size(), 30u);
    EXPECT_EQ(due[0], At(3, 10, 10, 59, 5));
    EXPECT_EQ(due[1], At(3, 10, 11, 58, 5));
    EXPECT_EQ(due[2], At(3, 10, 12, 57, 5));
    for (size_t i = 1; i < due.size(); ++i)
        EXPECT_EQ(due[i] - due[i - 1], 59 * 60) << i;
    // Past 23:10 and through the night.
    EXPECT_GT(due.back(), At(3, 11, 23, 10));
}

TEST_F(TasksTest, WindowMovesToNextDayWhenRunPassesWindowEndOnItsDayOfMonth) {
    const time_t start = At(3, 10, 10, 0, 17);
    auto task = MakeAutoUpdateTask(start);
    ASSERT_TRUE(m_Manager.IsTaskDue(task.get(), start));

    // Run the clock on until the window start moves; until then the task keeps its 59-minute cadence.
    time_t now = At(3, 10, 10, 1, 5);
    time_t lastDue = At(3, 10, 10, 0, 5);
    const time_t limit = At(5, 1, 0, 0);
    for (; now < limit && task->m_WindowStart == At(3, 10, 10, 0); now += 60) {
        const time_t nextBefore = task->m_NextRun;
        if (m_Manager.IsTaskDue(task.get(), now)) {
            if (task->m_WindowStart == At(3, 10, 10, 0)) {
                EXPECT_EQ(now - lastDue, 59 * 60);
            }
            lastDue = now;
        }
        m_NextBeforeLastCall = nextBefore;
    }
    ASSERT_LT(now, limit) << "the window never moved";
    // About a month later: the run, advanced by 59 minutes, fell after 23:10 on the 10th (it stays a day ahead of
    // the clock, so that is the evening of the 9th).
    const time_t advanced = m_NextBeforeLastCall + 59 * 60;
    struct tm rolled {};
    localtime_r(&advanced, &rolled);
    EXPECT_EQ(rolled.tm_mon, 3);  // April
    EXPECT_EQ(rolled.tm_mday, 10);
    EXPECT_GT(rolled.tm_hour * 60 + rolled.tm_min, 23 * 60 + 10);
    EXPECT_EQ(now - 60, m_NextBeforeLastCall - 86400 + 5);  // the due call of the evening before

    EXPECT_EQ(task->m_WindowStart, At(3, 11, 10, 0));
    EXPECT_EQ(task->m_NextRun, task->m_WindowStart);
    EXPECT_EQ(task->m_WindowEnd, At(3, 10, 23, 10));  // never moved
    EXPECT_EQ(m_Log.Count("TASK for account -8 - Set to next day :11:10:0"), 1) << m_Log.Text();

    // Next due at 10:00 of the following morning, then every 59 minutes again.
    const std::vector<time_t> due = DueTimes(*task, now, At(4, 10, 12, 0, 5));
    ASSERT_GE(due.size(), 2u);
    EXPECT_EQ(due[0], At(4, 10, 10, 0, 5));
    EXPECT_EQ(due[1], At(4, 10, 10, 59, 5));
}

TEST_F(TasksTest, CreatedAfterWindowEndIsDueAtOnce) {
    const time_t start = At(3, 10, 23, 30, 40);
    auto task = MakeAutoUpdateTask(start);
    EXPECT_EQ(task->m_NextRun, At(3, 10, 23, 30));  // outside the window: left on today

    EXPECT_TRUE(m_Manager.IsTaskDue(task.get(), start));
    const std::vector<time_t> due = DueTimes(*task, At(3, 10, 23, 31, 5), At(3, 11, 3, 0, 5));
    ASSERT_GE(due.size(), 3u);
    EXPECT_EQ(due[0], At(3, 11, 0, 29, 5));
    EXPECT_EQ(due[1], At(3, 11, 1, 28, 5));
    EXPECT_EQ(due[2], At(3, 11, 2, 27, 5));
}

TEST_F(TasksTest, OnceADayTaskWithoutRepeat) {
    CTaskItem task(7);
    task.m_NextRun = At(3, 10, 6, 15);
    task.m_WindowStart = task.m_WindowEnd = At(3, 10, 6, 15);
    const std::vector<time_t> due = DueTimes(task, At(3, 10, 6, 0, 5), At(3, 13, 6, 0, 5));
    ASSERT_EQ(due.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(due[i], At(3, 10 + i, 6, 15, 5));
    EXPECT_EQ(task.m_NextRun, At(3, 13, 6, 15));
}

TEST_F(TasksTest, MissedRunOnTheSameDayIsDueAndRescheduledFromNow) {
    auto task = MakeAutoUpdateTask(At(3, 10, 7, 0));
    task->m_NextRun = At(3, 10, 8, 0);
    EXPECT_TRUE(m_Manager.IsTaskDue(task.get(), At(3, 10, 9, 30)));
    EXPECT_EQ(task->m_NextRun, At(3, 10, 9, 30) + 59 * 60);

    // The same clock minute on another day of the month is not a missed run.
    task->m_NextRun = At(3, 11, 8, 0);
    EXPECT_FALSE(m_Manager.IsTaskDue(task.get(), At(3, 10, 9, 30)));
    EXPECT_EQ(task->m_NextRun, At(3, 11, 8, 0));
    // Later in the day than now: not yet.
    task->m_NextRun = At(3, 10, 11, 0);
    EXPECT_FALSE(m_Manager.IsTaskDue(task.get(), At(3, 10, 9, 30)));
}

TEST_F(TasksTest, EachScheduledRunHappensOnceWhenTheClockGoesBack) {
    // The due test asked every second, as the task thread asks it, over pieces of a clock [from, to) that may go
    // back between them; the local minutes of the runs.
    auto runs = [&](CTaskItem& task, std::vector<std::pair<time_t, time_t>> pieces) {
        std::vector<std::string> due;
        for (const auto& [from, to] : pieces)
            for (time_t now = from; now < to; ++now)
                if (m_Manager.IsTaskDue(&task, now)) {
                    struct tm local {};
                    localtime_r(&now, &local);
                    char text[32];
                    strftime(text, sizeof text, "%m-%d %H:%M %Z", &local);
                    due.emplace_back(text);
                }
        return due;
    };
    using Runs = std::vector<std::string>;
    {
        SCOPED_TRACE("the clock set back an hour after a daily run");
        CTaskItem task(7);
        task.m_NextRun = task.m_WindowStart = task.m_WindowEnd = At(3, 10, 10, 0);
        EXPECT_EQ(runs(task, {{At(3, 10, 9, 50), At(3, 10, 10, 30)}, {At(3, 10, 9, 30), At(3, 11, 10, 5)}}),
                  (Runs{"03-10 10:00 UTC", "03-11 10:00 UTC"}));
    }
    // The end of summer time: 03:00 CEST becomes 02:00 CET in the night to 27 October 2024 (01:00 UTC).
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const time_t change = 1729990800;
    {
        SCOPED_TRACE("a daily run at 02:30 in the hour that repeats");
        CTaskItem task(7);
        task.m_NextRun = task.m_WindowStart = task.m_WindowEnd = change + 30 * 60;  // 02:30 CET
        EXPECT_EQ(runs(task, {{change - 3 * 3600, change + 12 * 3600}}), (Runs{"10-27 02:30 CEST"}));
    }
    {
        // Started the day before, it comes due in the minute of its start, then every 59 minutes.
        SCOPED_TRACE("the update task started the day before, through that night");
        const time_t start = change - 17 * 3600 + 17;  // 10:00:17 CEST
        auto task = MakeAutoUpdateTask(start);
        const Runs due = runs(*task, {{start, start + 3 * 3600}});
        EXPECT_EQ(due, (Runs{"10-26 10:00 CEST", "10-26 10:59 CEST", "10-26 11:58 CEST", "10-26 12:57 CEST"}));
        EXPECT_EQ(runs(*task, {{start + 3 * 3600, change - 3600}}).size(), 13u);
        // The clock minute of its next run lies a day ahead, so the hour that repeats brings no second run.
        EXPECT_EQ(runs(*task, {{change - 3600, change + 2 * 3600}}), (Runs{"10-27 02:43 CEST", "10-27 03:42 CET"}));
    }
}

TEST_F(TasksTest, ListHoldsButDoesNotOwnTasks) {
    CTaskItem a(7), b(7);
    m_Manager.AddTask(&a);
    m_Manager.AddTask(&b);
    m_Manager.RemoveTask(&a);
    ASSERT_EQ(m_Manager.GetTasks().size(), 1u);
    EXPECT_EQ(m_Manager.GetTasks()[0], &b);
    m_Manager.RemoveAllTasks();
    EXPECT_TRUE(m_Manager.GetTasks().empty());
}

// The task thread looks only when NextLookTime says: it must run every task in the same minutes, and move every
// task on the same way, as looking every second would, also where the local clock jumps or repeats an hour or runs
// off the minutes of the system clock.
TEST_F(TasksTest, LookingWhenNextLookTimeSaysMatchesLookingEverySecond) {
    struct Zone {
        const char* tz;
        int month, day;  // the start, at 10:00:17 local time
    } const zones[] = {
        {"UTC0", 3, 10},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3, 30},   // 02:00 becomes 03:00 in the night after
        {"CET-1CEST,M3.5.0,M10.5.0/3", 10, 26},  // 03:00 goes back to 02:00 in the night after
        {"<+001932>-0:19:32", 3, 10},            // local minutes start 28 seconds into the system's
    };
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.tz);
        setenv("TZ", zone.tz, 1);
        tzset();
        const time_t start = At(zone.month, zone.day, 10, 0, 17);
        const time_t end = start + 26 * 3600;
        auto makeTasks = [&] {
            std::vector<std::unique_ptr<CTaskItem>> tasks;
            tasks.push_back(MakeAutoUpdateTask(start));
            auto daily = std::make_unique<CTaskItem>(7);  // once a day, in the night's odd hour
            daily->m_NextRun = daily->m_WindowStart = daily->m_WindowEnd = At(zone.month, zone.day + 1, 2, 30);
            tasks.push_back(std::move(daily));
            auto weekly = std::make_unique<CTaskItem>(7);  // every three hours on two weekdays
            weekly->m_Kind = TASK_WEEKLY;
            weekly->m_Repeat = 1;
            weekly->m_RepeatInterval = At(1, 1, 3, 0);
            weekly->m_NextRun = weekly->m_WindowStart = start + 3600;
            weekly->m_WindowEnd = At(zone.month, zone.day, 23, 0);
            struct tm local {};
            localtime_r(&start, &local);
            weekly->m_DayFlags[static_cast<size_t>(CTasksManager::GetDayIndex(local.tm_wday + 1))] = 1;
            weekly->m_DayFlags[static_cast<size_t>(CTasksManager::GetDayIndex(local.tm_wday % 7 + 2))] = 1;
            tasks.push_back(std::move(weekly));
            auto monthly = std::make_unique<CTaskItem>(7);  // tomorrow morning
            monthly->m_Kind = TASK_MONTHLY;
            monthly->m_DayOfMonth = zone.day + 1;
            monthly->m_NextRun = monthly->m_WindowStart = monthly->m_WindowEnd = At(zone.month, zone.day + 1, 6, 30);
            tasks.push_back(std::move(monthly));
            return tasks;
        };
        // Runs the clock from a second after the start to the end, looking at the moments `next` gives; returns the
        // local minutes of the runs with the task that ran.
        auto runClock = [&](std::vector<std::unique_ptr<CTaskItem>>& tasks, auto next) {
            CTasksManager manager;
            for (auto& task : tasks)
                manager.AddTask(task.get());
            std::vector<std::pair<std::string, std::string>> runs;
            for (time_t now = start + 1; now < end; now = next(manager, now)) {
                manager.RunDueTasks(now, [&](CTaskItem& task) {
                    struct tm local {};
                    localtime_r(&now, &local);
                    char minute[32];
                    strftime(minute, sizeof minute, "%m-%d %H:%M %Z", &local);
                    runs.emplace_back(minute, task.m_Name);
                });
            }
            return runs;
        };
        auto everySecond = makeTasks();
        auto whenSaid = makeTasks();
        const auto expected = runClock(everySecond, [](const CTasksManager&, time_t now) { return now + 1; });
        int looks = 0;
        const auto runs = runClock(whenSaid, [&](const CTasksManager& manager, time_t now) {
            ++looks;
            const time_t next = manager.NextLookTime(now, now + 3600);
            EXPECT_GT(next, now);
            return next;
        });
        EXPECT_EQ(runs, expected);
        EXPECT_FALSE(expected.empty());
        EXPECT_LT(looks, 300);  // against 93,600 seconds
        for (size_t i = 0; i < everySecond.size(); ++i) {
            EXPECT_EQ(whenSaid[i]->m_NextRun, everySecond[i]->m_NextRun) << i;
            EXPECT_EQ(whenSaid[i]->m_WindowStart, everySecond[i]->m_WindowStart) << i;
        }
    }
}

TEST(TaskDayIndex, SundayFirstToMondayFirst) {
    const int expected[] = {6, 0, 1, 2, 3, 4, 5};  // weekdays 1 (Sunday) .. 7 (Saturday)
    for (int weekday = 1; weekday <= 7; ++weekday)
        EXPECT_EQ(CTasksManager::GetDayIndex(weekday), expected[weekday - 1]);
}

}  // namespace
