/*
 * Checks what ConsoleView prints about waits, pauses and failed runs, and where WholeUtf8Prefix
 * cuts a text. Each view test builds a Console, calls the view from the test's thread as an update
 * would, and reads the two SharedText buffers, while a second thread runs the event loop for the
 * view's delayed output. Text that depends on time is awaited with WaitFor; to show that nothing
 * was printed, Settle first lets the delayed calls run. The tables list the cases for the two
 * parameterized tests.
 */
#include "app/console/ConsoleView.h"

#include "app/console/Utf8.h"
#include "protocol/StringTable.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

namespace
{
using namespace std::chrono_literals;

// These two are fragments looked for inside the error output, so the words around them may change
// without breaking the tests.
constexpr char kNoAnswer[] = "check the cable, and that the pedal is switched on and in its "
                             "update mode.";
constexpr char kIncompleteHint[] =
    "firmware is incomplete now: run the update again with the pedal "
    "connected to complete it.";

// A stream that the view writes from its threads while the test waits for a text in it.
class SharedText : public std::streambuf
{
public:
    std::string Text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

    // True at once when the text is already there, even from an earlier write; false when the
    // limit passes. The long default is spent only by a failing test.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit,
                                  [&] { return m_text.find(text) != std::string::npos; });
    }

protected:
    // The buffer has no put area, so single characters arrive here and are passed to xsputn, which
    // keeps the locking in one place. An eof adds nothing and still reports success.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
        {
            const char byte = traits_type::to_char_type(c);
            xsputn(&byte, 1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        {
            // The lock ends before the notification, so a woken WaitFor does not run straight into
            // a mutex that is still held.
            std::lock_guard lock(m_mutex);
            m_text.append(text, static_cast<size_t>(count));
        }
        m_changed.notify_all();
        return count;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_text;
};

// The terminal's view with its window thread, its output and error kept for the test.
struct Console
{
    // The 20ms keeps the tests quick: a wait has to outlast it before the view mentions it. The
    // function that gives the width returns the fixed columns, so the result does not depend on
    // the real terminal.
    explicit Console(LiveLine liveLine, int columns = 80)
        : out(&outText), err(&errText),
          view(loop, out, err, {liveLine, [columns] { return columns; }, 20ms}),
          windowThread([this] { loop.Run(); })
    {
    }

    ~Console()
    {
        // The thread must be joined in this body: the members are destroyed afterwards, and it
        // still uses loop, while destroying a joinable std::thread would end the program.
        view.Detach();
        loop.Quit(0);
        windowThread.join();
    }

    // Returns when every call that the window thread had due by `delay` from now has run.
    void Settle(std::chrono::milliseconds delay)
    {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        loop.PostDelayed(delay,
                         [&]
                         {
                             // Notifies with the lock held, unlike SharedText: mutex and done live
                             // on Settle's stack, and the waiter must not return and destroy them
                             // while notify_all is still running.
                             std::lock_guard lock(mutex);
                             ran = true;
                             done.notify_all();
                         });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ran; });
    }

    // The order matters: the buffers precede the streams that point to them, the view follows all
    // that it refers to, and the thread comes last, so that it starts with everything built.
    EventLoop loop;
    SharedText outText;
    SharedText errText;
    std::ostream out;
    std::ostream err;
    ConsoleView view;
    std::thread windowThread;
};

// One row of the table: the wait to start, and the text that must then appear in the output.
struct WaitCase
{
    const char* name;
    LiveLine liveLine;
    PedalWait what;
    std::chrono::milliseconds limit;
    const char* shown;
    int columns = 80;
};

// Carries the parameter for TEST_P. The plain TESTs called ConsoleWaits form a separate suite, as
// the table's instances are named Table/ConsoleWaits.
class ConsoleWaits : public testing::TestWithParam<WaitCase>
{
};

// A long wait says what it waits for and its limit: counting on a terminal, one line otherwise.
TEST_P(ConsoleWaits, SayWhatTheyWaitFor)
{
    const WaitCase& row = GetParam();
    Console c(row.liveLine, row.columns);
    c.view.SetText(Control::StepText, "2/4");
    c.view.RegionStarted({FlashRegion::Action::Erase, "MAIN", 0x68000, 921600});
    c.view.WaitStarted(row.what, row.limit);
    ASSERT_TRUE(c.outText.WaitFor(row.shown)) << c.outText.Text();
    // Expects a limit of 60 s, which each live row of the table has; these rows take about a
    // second, until the count moves from 0 to 1.
    if (row.liveLine != LiveLine::None)
    {
        EXPECT_TRUE(c.outText.WaitFor("1 s of 60")) << "it counts";
    }
    c.view.WaitEnded();
    // Escape sequences may appear in Erase mode alone; Overwrite must do without them. The first
    // newline must be the last character in None mode, and a live line must not have ended yet.
    EXPECT_EQ(c.outText.Text().find('\033') != std::string::npos, row.liveLine == LiveLine::Erase);
    EXPECT_EQ(c.outText.Text().find('\n'),
              row.liveLine == LiveLine::None ? c.outText.Text().size() - 1 : std::string::npos)
        << c.outText.Text();
}

// At 30 columns the full sentence does not fit, so it shrinks to "[2/4] Waiting...: 0 s of 60", 27
// characters, with the count intact. The 1500ms limit must read as 2 s, not be cut to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleWaits,
    testing::Values(
        WaitCase{"VersionCheckCounts", LiveLine::Erase, PedalWait::VersionCheck, 60s,
                 "\r[2/4] Waiting for the pedal to answer the version check: 0 s of 60\033[K"},
        WaitCase{"EraseNamesItsRegion", LiveLine::Overwrite, PedalWait::Erase, 60s,
                 "\r[2/4] Waiting for the pedal to erase the MAIN region: 0 s of 60"},
        WaitCase{"NarrowKeepsTheCount", LiveLine::Erase, PedalWait::VersionCheck, 60s,
                 "\r[2/4] Waiting...: 0 s of 60\033[K", 30},
        WaitCase{"IdentityAsOneLine", LiveLine::None, PedalWait::Identity, 30s,
                 "[2/4] Waiting for the pedal to answer the identity request (up to 30 s).\n"},
        WaitCase{"FinishAsOneLine", LiveLine::None, PedalWait::Finish, 1500ms,
                 "Waiting for the pedal to confirm the end of the update (up to 2 s).\n"}),
    [](const testing::TestParamInfo<WaitCase>& param) { return param.param.name; });

// A wait no longer than the time after which waits are shown is never shown.
TEST(ConsoleWaits, ShortOnesPassUnsaid)
{
    // The first wait stays open past the 20ms but has a limit no longer than that; the second has
    // a long limit but ends at once. Settle then gives a leftover delayed call the chance to
    // print, which it must not do.
    Console c(LiveLine::Erase);
    c.view.WaitStarted(PedalWait::Write, 20ms);
    c.Settle(60ms);
    c.view.WaitEnded();
    c.view.WaitStarted(PedalWait::Write, 1s);
    c.view.WaitEnded();
    c.Settle(60ms);
    EXPECT_EQ(c.outText.Text(), "");
}

// Short waits for one request, sent again each time its wait ran out, add up to a long one.
TEST(ConsoleWaits, ResentRequestsAddUp)
{
    const std::pair<LiveLine, const char*> cases[] = {
        {LiveLine::None, "[3/4] Waiting for the pedal to confirm the data, sending again.\n"},
        {LiveLine::Erase, "[3/4] Waiting for the pedal to confirm the data: 0 s, sent again 1x"}};
    for (const auto& [liveLine, shown] : cases)
    {
        Console c(liveLine);
        c.view.SetText(Control::StepText, "3/4");
        c.view.RegionStarted({FlashRegion::Action::Write, "MAIN", 0x68000, 921600});
        // At 10ms each wait is under the 20ms threshold, so the text awaited below can come only
        // from the repetition. One timeout followed by one new start counts as "sent again 1x".
        c.view.WaitStarted(PedalWait::Write, 10ms);
        c.view.WaitTimedOut();
        c.view.WaitEnded();
        c.Settle(40ms);
        EXPECT_EQ(c.outText.Text(), "") << "one short wait is not said";
        c.view.WaitStarted(PedalWait::Write, 10ms);
        EXPECT_TRUE(c.outText.WaitFor(shown)) << c.outText.Text();
        c.view.WaitEnded();
    }
}

TEST(ConsoleWaits, FinishingPauseSaysSo)
{
    for (const LiveLine liveLine : {LiveLine::None, LiveLine::Erase})
    {
        Console c(liveLine);
        c.view.SetText(Control::StepText, "4/4");
        c.view.RegionStarted({FlashRegion::Action::Write, "INFO", 0x149000, 4096});
        c.view.SetText(Control::StatusText, "Data transmit  4096 / 4096 ");
        c.view.WaitStarted(PedalWait::Finish, 1s);
        c.view.WaitEnded();
        c.view.PauseStarted(RunPause::AfterFinish, 2s);
        c.view.SetText(Control::StatusText, Strings::UpdateCompleted);
        // Read without WaitFor, so the view must have written both texts by the time SetText
        // returns. The pause is merely announced; the test does not sleep for its 2 s.
        const std::string out = c.outText.Text();
        EXPECT_NE(out.find("Finishing the update..."), std::string::npos) << out;
        // A missing text gives npos, the largest value, so this comparison means something only
        // together with the checks before and after it.
        EXPECT_LT(out.find("Finishing the update..."), out.find(Strings::UpdateCompleted)) << out;
        EXPECT_NE(out.find(std::string(Strings::UpdateCompleted) + "\n"), std::string::npos)
            << "a line of its own";
    }
}

// How a run ended, from its events: what the view adds to the error.
struct ViewHintCase
{
    const char* name;
    bool flashChanged;
    bool lastWaitTimedOut;
    RunEnd end;     // the run's end, when it ended by itself
    bool abandoned; // Ctrl-C or SIGTERM afterwards
    bool noAnswerHint;
    bool incompleteHint;
};

class ConsoleHints : public testing::TestWithParam<ViewHintCase>
{
};

TEST_P(ConsoleHints, FollowHowTheRunEnded)
{
    const ViewHintCase& row = GetParam();
    Console c(LiveLine::None);
    c.view.RunStarted();
    // An answered wait comes first, so that the no-answer hint has to follow the last wait and not
    // just any wait of the run.
    c.view.WaitStarted(PedalWait::Identity, 1s);
    c.view.WaitEnded();
    if (row.flashChanged)
    {
        c.view.FlashChangeStarted();
    }
    c.view.WaitStarted(PedalWait::Write, 1s);
    if (row.lastWaitTimedOut)
    {
        c.view.WaitTimedOut();
    }
    c.view.WaitEnded();
    // The error is shown before RunEnded, and the check at the end expects it ahead of the hints.
    if (row.end == RunEnd::Failed)
    {
        c.view.ShowErrorBox(Strings::TimeOut2);
    }
    c.view.RunEnded(row.end);
    if (row.abandoned)
    {
        c.view.Abandon("Interrupted.");
    }
    const std::string err = c.errText.Text();
    EXPECT_EQ(err.find(kNoAnswer) != std::string::npos, row.noAnswerHint) << err;
    EXPECT_EQ(err.find(kIncompleteHint) != std::string::npos, row.incompleteHint) << err;
    if (row.end == RunEnd::Failed)
    {
        // Searching backwards from position 0 can match only there, so this tests how the output
        // starts.
        EXPECT_EQ(err.rfind("Error: Time out error(2)\n", 0), 0u) << "the window's text first";
    }
}

// The no-answer hint needs a failed run whose last wait timed out; the incomplete hint needs a
// failed run after the flash began to change. Interrupting a run that has completed, or that
// awaits a restart with the flash untouched, adds neither.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleHints,
    testing::Values(
        ViewHintCase{"TimeOutMidWrite", true, true, RunEnd::Failed, false, true, true},
        ViewHintCase{"RefusedMidWrite", true, false, RunEnd::Failed, false, false, true},
        ViewHintCase{"TimeOutBeforeErasing", false, true, RunEnd::Failed, false, true, false},
        ViewHintCase{"RefusedBeforeErasing", false, false, RunEnd::Failed, false, false, false},
        ViewHintCase{"Completed", true, false, RunEnd::Completed, false, false, false},
        ViewHintCase{"InterruptedAfterCompleting", true, false, RunEnd::Completed, true, false,
                     false},
        ViewHintCase{"RestartAwaited", false, false, RunEnd::AwaitingRestart, true, false, false}),
    [](const testing::TestParamInfo<ViewHintCase>& param) { return param.param.name; });

// No RunEnded comes before Abandon, so the run is still under way and the hint is due, unlike in
// the InterruptedAfterCompleting row. The newline before "Terminated." shows that the live status
// line was closed first.
TEST(ConsoleHints, InterruptMidWriteSaysTheFirmwareIsIncomplete)
{
    Console c(LiveLine::Erase);
    c.view.FlashChangeStarted();
    c.view.SetText(Control::StatusText, "Data transmit  0 / 4096 ");
    c.view.Abandon("Terminated.");
    EXPECT_NE(c.outText.Text().find("\nTerminated.\n"), std::string::npos) << c.outText.Text();
    EXPECT_NE(c.errText.Text().find(kIncompleteHint), std::string::npos) << c.errText.Text();
}

// Text goes to a console in whole characters, however it was cut into writes.
TEST(Utf8, WholeCharactersOnly)
{
    struct Case
    {
        std::string text;
        size_t whole;
    };
    // The sizes are in bytes. A sequence cut at the end is held back: "x\xE2\x82" gives 1, as its
    // third byte may still come. A lone \x80 counts as 1 and is let through, because no later byte
    // could complete it.
    for (const Case& c : {Case{"", 0}, Case{"abc", 3}, Case{"a\xC3\xA9", 3}, Case{"a\xC3", 1},
                          Case{"\xE2\x82\xAC", 3}, Case{"x\xE2\x82", 1},
                          Case{"\xF0\x9F\x8E\xB8", 4}, Case{"y\xF0\x9F\x8E", 1}, Case{"\x80", 1}})
    {
        EXPECT_EQ(WholeUtf8Prefix(c.text), c.whole) << testing::PrintToString(c.text);
    }
}

} // namespace
