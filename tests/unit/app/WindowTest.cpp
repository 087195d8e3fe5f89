#include "app/WindowStrings.h"
#include "protocol/StringTable.h"
#include "tests/support/SimulatedRun.h"
#include "tests/support/WindowHarness.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;

struct ControlState
{
    bool lists;
    bool rescan;
    bool execute;
};

void ExpectControls(const RecordingView& view, ControlState state)
{
    EXPECT_EQ(view.Enabled(Control::InPortList), state.lists);
    EXPECT_EQ(view.Enabled(Control::OutPortList), state.lists);
    EXPECT_EQ(view.Enabled(Control::Rescan), state.rescan);
    EXPECT_EQ(view.Enabled(Control::Execute), state.execute);
}

constexpr ControlState kReady{true, true, true};
constexpr ControlState kRunning{false, false, false};
constexpr ControlState kFinished{true, true, false};

TEST(Window, OpensReadyWithThePedalsPortsChosen)
{
    WindowHarness h;
    EXPECT_EQ(h.view.Title(), "KELO TX-40RV Zuze System v1.20 Updater");
    EXPECT_EQ(h.view.List(Control::InPortList), std::vector<std::string>{"USB Audio Device"});
    EXPECT_EQ(h.view.SelectedPort(Control::InPortList), 0);
    EXPECT_EQ(h.view.SelectedPort(Control::OutPortList), 0);
    EXPECT_EQ(h.view.ProgressUpper(), 100);
    ExpectControls(h.view, kReady);
}

TEST(Window, RunsToFinishedAndRescanMakesItReady)
{
    WindowHarness h;
    h.Execute();
    ExpectControls(h.view, kRunning);
    EXPECT_EQ(h.window->m_busy.load(), 1);

    // The busy check: a second start while the run is under way changes nothing.
    h.Execute();
    EXPECT_EQ(h.view.Errors(), std::vector<std::string>{Strings::InProgress});

    ASSERT_TRUE(h.WaitForRunEnds(1));
    EXPECT_EQ(h.view.Text(Control::StatusText), Strings::UpdateCompleted);
    ExpectControls(h.view, kFinished);
    EXPECT_EQ(h.window->m_busy.load(), 0);
    ExpectFlashHoldsPackage(h.pedal->Model(), SyntheticPackage());

    h.OnWindow([&] { h.window->OnRescanDevice(); });
    ExpectControls(h.view, kReady);
    EXPECT_EQ(h.view.Text(Control::StatusText), Strings::UpdateCompleted);
}

TEST(Window, PortErrorsLeaveTheWindowReady)
{
    WindowHarness h;
    // Nothing selected in the output list: our back-ends have no mapper device.
    h.view.Choose(Control::OutPortList, -1);
    h.Execute();
    EXPECT_EQ(h.view.Errors(), std::vector<std::string>{Strings::CantOpenMidiOut});
    EXPECT_EQ(h.view.Events().back(), "port failed 1001") << "after the box";
    ExpectControls(h.view, kReady);

    h.view.Choose(Control::OutPortList, 0);
    h.view.Choose(Control::InPortList, -1);
    h.Execute();
    EXPECT_EQ(h.view.Errors().back(), Strings::CantOpenMidiIn);
    EXPECT_EQ(h.view.Events().back(), "port failed 1000");
    ExpectControls(h.view, kReady);
    EXPECT_EQ(h.window->m_busy.load(), 0);
    EXPECT_EQ(h.view.Count("run started"), 0);

    // The next "Execute" closes the output port that stayed open and opens it again.
    h.view.Choose(Control::InPortList, 0);
    h.Execute();
    ASSERT_TRUE(h.WaitForRunEnds(1));
    EXPECT_EQ(h.view.Text(Control::StatusText), Strings::UpdateCompleted);
}

// How a run ends decides what the window leaves usable; the view hears of the end last.
struct EndCase
{
    const char* name;
    const char* behaviour;
    const char* reported;
    ControlState controls;
    bool awaitingRestart;
};

class RunEndsInTheWindow : public testing::TestWithParam<EndCase>
{
};

TEST_P(RunEndsInTheWindow, LeaveTheControlsAsTheTableSays)
{
    const EndCase& row = GetParam();
    WindowHarness::Options options;
    options.behaviour = row.behaviour;
    // A pedal that asks for a restart stays away, so that the window keeps waiting for it.
    options.pedalRestartDelay = 1h;
    WindowHarness h(options);
    h.Execute();
    EXPECT_EQ(h.view.Count("run started"), 1);
    ASSERT_TRUE(h.WaitForRunEnds(1));
    const auto events = h.view.Events();
    const auto end = std::find(events.begin(), events.end(), row.reported);
    ASSERT_NE(end, events.end());
    EXPECT_TRUE(std::none_of(end, events.end(),
                             [](const std::string& e) { return e.rfind("enable", 0) == 0; }))
        << "the controls change before the view hears of the end";
    ExpectControls(h.view, row.controls);
    EXPECT_EQ(h.window->m_busy.load(), 0);
    EXPECT_EQ(h.window->m_awaitingRestart.load(), row.awaitingRestart);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEndsInTheWindow,
    testing::Values(EndCase{"Completed", "", "run ended completed", kFinished, false},
                    EndCase{"Failed", "battery-low", "run ended failed", kReady, false},
                    EndCase{"AwaitingRestart", "restart", "run ended awaiting restart", kFinished,
                            true}),
    [](const testing::TestParamInfo<EndCase>& param) { return param.param.name; });

// What each wait and pause of a run was given, through the window to its view: the test
// timings give every limit and pause a value of its own, so a step that took another step's
// value shows here. Recorded as asked for, never measured.
struct TimingCase
{
    const char* name;
    const char* behaviour;
    int runs;
    std::vector<std::string> given; // each must have been given at least once
};

class RunTimings : public testing::TestWithParam<TimingCase>
{
};

std::map<std::string, std::chrono::milliseconds> OwnValues(const UpdateTimings& t)
{
    return {{"wait identity", t.identityWait},     {"wait connect", t.connectWait},
            {"wait boot stamp", t.bootStampWait},  {"wait version check", t.versionWait},
            {"wait start", t.startWait},           {"wait erase", t.eraseWait},
            {"wait write", t.writeWait},           {"wait finish", t.finishWait},
            {"pause after start", t.startPause},   {"pause before retry", t.retryPause},
            {"pause after finish", t.finishPause}, {"restart pause", t.restartPause}};
}

TEST_P(RunTimings, GiveEachWaitAndPauseItsOwnValue)
{
    const TimingCase& row = GetParam();
    const auto own = OwnValues(TestTimings());
    std::set<std::chrono::milliseconds> distinct;
    for (const auto& [what, value] : own)
    {
        EXPECT_TRUE(distinct.insert(value).second) << what << " shares its value";
    }

    WindowHarness::Options options;
    options.behaviour = row.behaviour;
    WindowHarness h(options);
    h.Execute();
    ASSERT_TRUE(h.WaitForRunEnds(row.runs));
    std::set<std::string> given;
    for (const auto& [what, value] : h.view.Timings())
    {
        ASSERT_EQ(own.count(what), 1u) << what;
        EXPECT_EQ(value, own.at(what)) << what;
        given.insert(what);
    }
    for (const std::string& what : row.given)
    {
        EXPECT_EQ(given.count(what), 1u) << what << " never given";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTimings,
    testing::Values(TimingCase{"Completes",
                               "",
                               1,
                               {"wait identity", "wait connect", "wait boot stamp",
                                "wait version check", "wait start", "wait erase", "wait write",
                                "wait finish", "pause after start", "pause after finish"}},
                    TimingCase{"RetriesRefusedMessages",
                               "nak-every=3",
                               1,
                               {"wait erase", "wait write", "pause before retry"}},
                    TimingCase{"ResumesAfterTheRestart",
                               "restart",
                               2,
                               {"wait start", "restart pause", "wait finish"}}),
    [](const testing::TestParamInfo<TimingCase>& param) { return param.param.name; });

TEST(Window, RestartsThePedalAndResumesByItself)
{
    WindowHarness::Options options;
    options.behaviour = "restart";
    // The pedal stays away for longer than the pause, so the first rescan finds nothing and
    // the next device change tries again.
    options.pedalRestartDelay = 400ms;
    WindowHarness h(options);
    h.Execute();
    ASSERT_TRUE(h.WaitForRunEnds(1));
    EXPECT_EQ(h.view.Text(Control::StatusText), Strings::ReadyForUpdate);
    EXPECT_TRUE(h.view.Errors().empty());

    ASSERT_TRUE(h.WaitForRunEnds(2));
    EXPECT_TRUE(h.view.Errors().empty());
    EXPECT_EQ(h.view.Text(Control::StatusText), Strings::UpdateCompleted);
    EXPECT_EQ(h.pedal->Model().Restarts(), 1);
    EXPECT_GE(h.view.Count("pause 50"), 2);
    ExpectFlashHoldsPackage(h.pedal->Model(), SyntheticPackage());
    EXPECT_FALSE(h.window->m_awaitingRestart.load());
    ExpectControls(h.view, kFinished);
}

struct ResumeCase
{
    const char* name;
    bool tablePedal;                      // a pedal under a name of the table is there as well
    std::chrono::milliseconds chosenAway; // how long the chosen pedal is away when it restarts
    bool resumesOnChosen;
};

class ResumeAfterRestart : public testing::TestWithParam<ResumeCase>
{
};

TEST_P(ResumeAfterRestart, ChoosesTheRunsPortsAgainWhenTheyAreBack)
{
    const ResumeCase& row = GetParam();
    WindowHarness::Options options;
    options.pedal = row.tablePedal;
    WindowHarness h(options);
    // Only the user's choice finds this pedal: its name is not in the table.
    const std::string name = "Pedal Two";
    MemoryPedal chosen(h.backend, Behaviour("restart"), name, row.chosenAway);
    h.OnWindow([&] { h.window->OnRescanDevice(); });
    for (const Control list : {Control::InPortList, Control::OutPortList})
    {
        const auto names = h.view.List(list);
        const auto entry = std::find(names.begin(), names.end(), name);
        ASSERT_NE(entry, names.end());
        h.view.Choose(list, static_cast<int>(entry - names.begin()));
    }

    h.Execute();
    ASSERT_TRUE(h.WaitForRunEnds(2));
    EXPECT_TRUE(h.view.Errors().empty());
    EXPECT_EQ(h.view.Text(Control::StatusText), Strings::UpdateCompleted);
    EXPECT_EQ(chosen.Model().Restarts(), row.resumesOnChosen ? 1 : 0);
    ExpectFlashHoldsPackage(row.resumesOnChosen ? chosen.Model() : h.pedal->Model(),
                            SyntheticPackage());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeAfterRestart,
    testing::Values(ResumeCase{"OnTheChosenPortsWhenTheyAreBack", false, 50ms, true},
                    ResumeCase{"OnTheTablesPortsWhenTheyAreNot", true, 1h, false}),
    [](const testing::TestParamInfo<ResumeCase>& param) { return param.param.name; });

TEST(Window, NotificationsDuringThePauseJoinOneRescan)
{
    WindowHarness::Options options;
    options.timings.restartPause = 300ms;
    WindowHarness h(options);
    h.window->m_awaitingRestart = true;
    const int scansBefore = h.view.Count("clear 1001");
    h.OnWindow(
        [&]
        {
            for (int i = 0; i < 3; ++i)
            {
                h.window->WindowProc(WM_DEVICECHANGE, 0, 0);
            }
        });
    EXPECT_EQ(h.view.Count("pause 300"), 1);
    ASSERT_TRUE(h.WaitForRunEnds(1)) << "the rescan found the pedal and the run started";
    EXPECT_EQ(h.view.Count("clear 1001"), scansBefore + 1);
}

// What reaches the window while it awaits the pedal's restart: a device-change notification,
// the pedal's ports appearing in the system's lists, or the end of the pause (in the test's hand).
enum class Happening
{
    Notification,
    PortsListed,
    PauseEnds,
};

struct PauseCase
{
    const char* name;
    std::vector<Happening> happenings;
    int pauses;   // pauses started in all
    bool resumed; // the run started again by itself

    friend void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }
};

class NotificationTimings : public testing::TestWithParam<PauseCase>
{
};

TEST_P(NotificationTimings, GiveOneMoreRescanWhenThePortsWereMissing)
{
    const PauseCase& row = GetParam();
    WindowHarness::Options options;
    options.pedal = false;
    options.holdPause = true;
    WindowHarness h(options);
    // The system may tell of a device before it lists it: here the test alone says when a
    // notification arrives, and listing the pedal's ports tells nobody.
    h.backend.SetDeviceChangeHandler(nullptr);
    h.window->m_awaitingRestart = true;
    for (const Happening happening : row.happenings)
    {
        switch (happening)
        {
        case Happening::Notification:
            h.OnWindow([&] { h.window->WindowProc(WM_DEVICECHANGE, 0, 0); });
            break;
        case Happening::PortsListed:
            h.pedal = std::make_unique<MemoryPedal>(h.backend, Behaviour(""));
            break;
        case Happening::PauseEnds:
            h.OnWindow([&] { h.view.FirePause(); });
            break;
        }
    }
    const auto pause = "pause " + std::to_string(h.window->Timings().restartPause.count());
    EXPECT_EQ(h.view.Count(pause), row.pauses);
    EXPECT_EQ(h.window->m_awaitingRestart.load(), !row.resumed);
    ASSERT_EQ(h.view.Count("run started"), row.resumed ? 1 : 0);
    if (row.resumed)
    {
        ASSERT_TRUE(h.WaitForRunEnds(1));
        EXPECT_EQ(h.view.Text(Control::StatusText), Strings::UpdateCompleted);
    }
}

constexpr Happening kNotification = Happening::Notification;
constexpr Happening kListed = Happening::PortsListed;
constexpr Happening kPauseEnds = Happening::PauseEnds;

INSTANTIATE_TEST_SUITE_P(
    Table, NotificationTimings,
    testing::Values(
        PauseCase{"ListedBeforeThePauseEnds", {kNotification, kListed, kPauseEnds}, 1, true},
        PauseCase{"ListedAfterTheRescanOfAPauseThatSawTheReturn",
                  {kNotification, kNotification, kPauseEnds, kListed, kPauseEnds},
                  2,
                  true},
        PauseCase{"ReturnSeenInTwoPausesInARow",
                  {kNotification, kNotification, kPauseEnds, kNotification, kPauseEnds, kListed,
                   kPauseEnds},
                  3,
                  true},
        PauseCase{"FoundAtTheRescanDespiteANotificationDuringThePause",
                  {kNotification, kNotification, kListed, kPauseEnds, kPauseEnds},
                  1,
                  true},
        // Without news during the pause, the window waits for the next notification.
        PauseCase{"NoNotificationDuringThePause",
                  {kNotification, kPauseEnds, kListed, kPauseEnds},
                  1,
                  false},
        PauseCase{"SeveralNotificationsInOnePauseGiveOneMoreRescan",
                  {kNotification, kNotification, kNotification, kPauseEnds, kPauseEnds, kListed},
                  2,
                  false}),
    [](const testing::TestParamInfo<PauseCase>& param) { return param.param.name; });

TEST(Window, RescanDuringThePauseCancelsTheResumption)
{
    WindowHarness::Options options;
    options.timings.restartPause = 300ms;
    WindowHarness h(options);
    h.window->m_awaitingRestart = true;
    h.OnWindow([&] { h.window->WindowProc(WM_DEVICECHANGE, 0, 0); });
    h.OnWindow([&] { h.window->OnRescanDevice(); });
    ExpectControls(h.view, kReady);
    EXPECT_FALSE(h.window->m_awaitingRestart.load());
    // The pending rescan will not come: no run starts by itself.
    EXPECT_EQ(h.view.Count("pause stopped"), 1);
    EXPECT_EQ(h.window->m_busy.load(), 0);
}

TEST(Window, DeviceChangeWithoutARestartAwaitedChangesNothing)
{
    WindowHarness h;
    const auto before = h.view.Events().size();
    h.OnWindow([&] { h.window->WindowProc(WM_DEVICECHANGE, 0, 0); });
    EXPECT_EQ(h.view.Events().size(), before);
}

// A device that stops taking bytes in the middle of a Write-block holds that send for up to its
// bound, 60 s here: the close must not wait it out, nor show a box for the send it cancels.
TEST(Window, ClosingDoesNotWaitForADeviceThatStoppedTakingBytes)
{
    WindowHarness::Options options;
    options.timings = kUpdateTimings;
    options.timings.sendBound.base = 60s;
    WindowHarness h(options);
    const auto output = h.backend.OutputHandle(h.view.SelectedPort(Control::OutPortList));
    ASSERT_NE(output, 0u);
    // The first Write-block arrives and is answered; the device takes no byte after it, so the
    // next one is held in the middle of its send.
    auto once = std::make_shared<std::once_flag>();
    h.pedal->SetInterceptor(
        [&h, output, once](const SimulatedPedal::Message& m, std::vector<SimulatedPedal::Message>&)
        {
            if (m.size() > 4 && m[1] == 0x52 && m[4] == 0x02)
            {
                std::call_once(*once, [&] { h.backend.SetStalled(output, true); });
            }
            return false;
        });
    h.Execute();
    ASSERT_TRUE(h.backend.WaitForStalledSend(output, 30s));

    auto closed = std::async(std::launch::async, [&] { h.Close(); });
    const bool prompt = closed.wait_for(10s) == std::future_status::ready;
    if (!prompt)
    {
        h.backend.SetStalled(output, false); // so that the test can end
    }
    EXPECT_TRUE(prompt) << "the close waited for the stalled send";
    closed.get();
    EXPECT_TRUE(h.view.Errors().empty());
}

// Closing must end the run at once, whatever it waits for, with no box after the window is
// gone: the real limits of 30 s and 60 s are in force here, and the close must not wait them out.
class CloseDuringWait : public testing::TestWithParam<uint8_t>
{
};

TEST_P(CloseDuringWait, EndsTheRunAtOnceAndSilently)
{
    const uint8_t type = GetParam();
    std::promise<void> reached;
    auto once = std::make_shared<std::once_flag>();
    WindowHarness::Options options;
    options.timings = kUpdateTimings;
    WindowHarness h(options);
    h.pedal->SetInterceptor(
        [&, once](const SimulatedPedal::Message& m, std::vector<SimulatedPedal::Message>&)
        {
            const bool match = type == 0x7E ? m.size() > 4 && m[1] == 0x7E
                                            : m.size() > 4 && m[1] == 0x52 && m[4] == type;
            if (match)
            {
                std::call_once(*once, [&] { reached.set_value(); });
            }
            return match;
        });
    h.Execute();
    ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);

    auto closed = std::async(std::launch::async, [&] { h.Close(); });
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "the close waited for a limit";
    EXPECT_TRUE(h.view.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryWait, CloseDuringWait,
                         testing::Values(0x7E, 0x52, 0x64, 0x12, 0x01, 0x0A, 0x02, 0x04),
                         [](const testing::TestParamInfo<uint8_t>& param)
                         {
                             switch (param.param)
                             {
                             case 0x7E:
                                 return "Identity";
                             case 0x52:
                                 return "Connect";
                             case 0x64:
                                 return "BootStamp";
                             case 0x12:
                                 return "VersionCheck";
                             case 0x01:
                                 return "Start";
                             case 0x0A:
                                 return "Erase";
                             case 0x02:
                                 return "WriteBlock";
                             default:
                                 return "Finish";
                             }
                         });
} // namespace
