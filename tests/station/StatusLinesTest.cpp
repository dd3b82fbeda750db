/*
 * Checks how status lines fold into one entry. ContinueStatusRun merges a line into the top
 * StatusEntry when the two differ only in their leading time, taking the newer line and raising
 * the count; otherwise it leaves the entry alone. ShownStatusLine adds an "(xN)" count once the
 * entry holds more than one line. StatusFollow tells whether the operator scrolled recently enough
 * that new lines should not move the view.
 */
#include "station/StatusLines.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLines, RunsOfTheSameTextApartFromTheTimeCollapse)
{
    struct Case {
        const char* name;
        const char* top;
        const char* line;
        bool continues;
    };
    // The last two cases show that a time is only cut off when the line starts with a real
    // hh:mm:ss; "1x:00:01" is not one, so the whole lines are compared and differ.
    const Case cases[] = {
        {"same text, later time", "10:00:01  10.0.5.201  4G 卡号为空, 重新拉取",
         "10:00:04  10.0.5.201  4G 卡号为空, 重新拉取", true},
        {"same time too", "10:00:01  设备登录成功", "10:00:01  设备登录成功", true},
        {"another camera's address", "10:00:01  10.0.5.201  设备登录成功", "10:00:04  10.0.5.202  设备登录成功", false},
        {"another text", "10:00:01  10.0.5.201  4G 卡号为空, 重新拉取", "10:00:04  10.0.5.201  P2PID为空, 重新拉取",
         false},
        {"a text that only starts the same", "10:00:01  P2PID:A", "10:00:04  P2PID:AB", false},
        {"no time: whole lines compared", "设备登录成功", "设备登录成功", true},
        {"no time: nothing cut off", "1x:00:01  设备", "1y:00:01  设备", false},
    };
    for (const Case& c : cases) {
        StatusEntry top{c.top, 1};
        EXPECT_EQ(ContinueStatusRun(top, c.line), c.continues) << c.name;
        // A continued run takes the newest line, so its time is the one shown; a refused line
        // leaves both the line and the count untouched.
        EXPECT_EQ(top.line, c.continues ? c.line : c.top) << c.name;
        EXPECT_EQ(top.count, c.continues ? 2 : 1) << c.name;
    }
}

TEST(StatusLines, TheEntryShowsTheNewestTimeAndTheCount)
{
    StatusEntry top{"10:00:01  10.0.5.201  4G 卡号为空, 重新拉取", 1};
    EXPECT_EQ(ShownStatusLine(top), "10:00:01  10.0.5.201  4G 卡号为空, 重新拉取");
    // 36 continuations on top of the first line make a count of 37, which shows as "(x37)".
    for (int i = 0; i < 36; ++i) {
        ASSERT_TRUE(ContinueStatusRun(top, "10:01:49  10.0.5.201  4G 卡号为空, 重新拉取"));
    }
    EXPECT_EQ(ShownStatusLine(top), "10:01:49  10.0.5.201  4G 卡号为空, 重新拉取 (x37)");
}

TEST(StatusLines, FollowsTheNewestLineUnlessTheOperatorScrolledLately)
{
    StatusFollow follow;
    EXPECT_FALSE(follow.Reading(0));
    follow.OperatorScrolled(100000);
    EXPECT_TRUE(follow.Reading(100000));
    // Reading holds from the scroll up to kReadingMs - 1 ms later and ends exactly at kReadingMs.
    EXPECT_TRUE(follow.Reading(100000 + StatusFollow::kReadingMs - 1));
    EXPECT_FALSE(follow.Reading(100000 + StatusFollow::kReadingMs));
}

} // namespace
