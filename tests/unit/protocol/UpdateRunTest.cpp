/*
 * Drives complete updates against a simulated pedal and compares the outcome with the expected
 * errors, status texts, progress events, message counts and flash content. A run is built from a
 * behaviour string, a package and timings. Interceptors are added next, and then Run() performs
 * the exchange. An interceptor sees a message ahead of the pedal and can answer it, withhold the
 * answer, raise the run's reply signal or let the message through. The first three tests check
 * progress and unreliable links in detail, while the rest are RunCase rows that one parameterised
 * body executes and judges by how the run ended.
 */
#include "protocol/StringTable.h"
#include "tests/support/SimulatedRun.h"
#include "tools/mkpackage/PackageBuilder.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace
{
using Message = SimulatedPedal::Message;
// What the pedal's stand-in does with the n-th message of a type, counted from 1: a Status
// code, no answer at all, or leave it to the pedal.
constexpr int kSwallow = -1;
constexpr int kPass = -2;
using AnswerFor = std::function<int(int count)>;

// Builds the seven-byte answer that carries a result code at index 5. In these tests 0 stands for
// success and 1 for a plain failure.
Message Status(uint8_t code)
{
    return {0xF0, 0x52, 0x00, 0x6E, 0x00, code, 0xF7};
}

// The type is normally the byte at index 4, behind the 0x52 header. 0x7E is the exception: it
// selects the universal identity request, F0 7E 00 06 01 F7, which is recognised by index 1 and by
// the 01 at index 4. The size check comes first, so a short message matches no type instead of
// being read past its end.
bool IsType(const Message& message, uint8_t type)
{
    if (type == 0x7E)
    {
        return message.size() > 4 && message[1] == 0x7E && message[4] == 0x01;
    }
    return message.size() > 4 && message[1] == 0x52 && message[4] == type;
}

// Puts answerFor between the run and the pedal for one message type. Returning true from the inner
// function ends the handling there, with or without an answer; returning false hands the message
// on. Intercepted messages still count in Received(), which the repeat-limit cases rely on.
void Intercept(SimulatedRun& run, uint8_t type, AnswerFor answerFor)
{
    // The counter lives on the heap because the lambda captures by value and cannot change its own
    // copy. Copies of the lambda share this one count.
    auto count = std::make_shared<int>(0);
    run.Intercept(
        [=](const Message& message, std::vector<Message>& answers)
        {
            if (!IsType(message, type))
            {
                return false;
            }
            // Messages that are then passed on count too, so a rule can speak of the n-th message
            // of the type whatever happened to the earlier ones. Other types leave the count
            // alone.
            const int answer = answerFor(++*count);
            if (answer == kPass)
            {
                return false;
            }
            if (answer != kSwallow)
            {
                answers.push_back(Status(static_cast<uint8_t>(answer)));
            }
            return true;
        });
}

// Stands in for the window's closing signal: code 255 at the wait that follows the message.
void SignalCode255After(SimulatedRun& run, uint8_t type)
{
    run.Intercept(
        [&run, type](const Message& message, std::vector<Message>&)
        {
            if (!IsType(message, type))
            {
                return false;
            }
            // The code is stored before the event is set, so that a waiter woken by the event
            // finds 255 and not the previous reply. Nothing is added to the answers, and the pedal
            // does not get the message.
            run.context.m_replyCode = ReplyWindowClosing;
            run.context.m_replyEvent->Set();
            return true;
        });
}

AnswerFor Always(int answer)
{
    return [answer](int) { return answer; };
}

// FirstN(6, 1) answers messages 1 to 6 with code 1 and leaves the seventh and later ones to the
// pedal.
AnswerFor FirstN(int n, int answer)
{
    return [n, answer](int count) { return count <= n ? answer : kPass; };
}

// Works on a copy, so the shared synthetic package stays intact for the other tests. One flipped
// bit at offset 5864 is enough to make the package invalid while its length stays the same.
std::vector<uint8_t> CorruptedPackage()
{
    auto package = SyntheticPackage();
    std::vector<uint8_t> bytes(package.begin(), package.end());
    bytes.at(4864 + 1000) ^= 0x01; // inside MAIN's summed range
    return bytes;
}

// Keeps the events that start with the prefix and drops one that equals the last kept. Events with
// other prefixes in between do not matter: "step: 1/4", "pos 1", "step: 1/4" gives one entry. A
// text that returns after a different one is kept again, so a step backwards would show.
std::vector<std::string> Deduplicated(const std::vector<std::string>& events, const char* prefix)
{
    std::vector<std::string> shown;
    for (const auto& e : events)
    {
        if (e.rfind(prefix, 0) == 0 && (shown.empty() || shown.back() != e))
        {
            shown.push_back(e);
        }
    }
    return shown;
}

TEST(UpdateRun, CompletesAndTheFlashHoldsThePackage)
{
    SimulatedRun run;
    run.Run();

    EXPECT_TRUE(run.feedback.Errors().empty());
    EXPECT_EQ(run.feedback.StatusText(), Strings::UpdateCompleted);
    ExpectFlashHoldsPackage(run.pedal.Model(), SyntheticPackage());

    const auto events = run.feedback.Events();
    EXPECT_EQ(Deduplicated(events, "step: "),
              (std::vector<std::string>{"step: 0/4", "step: 1/4", "step: 2/4", "step: 3/4",
                                        "step: 4/4"}));
    const auto statuses = Deduplicated(events, "status: ");
    const std::vector<std::string> expectedStatuses = {
        "status: ",
        "status: Erasing Flash memory.",
        "status: Data transmit  0 / 921600 ",
        "status: Data transmit  4096 / 921600 ",
    };
    // Has to stop the test when it fails, because std::equal reads four entries from statuses
    // without knowing its end. The same check covers the comparison of the four-entry tail below.
    ASSERT_GE(statuses.size(), expectedStatuses.size());
    EXPECT_TRUE(std::equal(expectedStatuses.begin(), expectedStatuses.end(), statuses.begin()));
    const std::vector<std::string> expectedTail = {
        "status: Data transmit  921600 / 921600 ",
        "status: Data transmit  0 / 4096 ",
        "status: Data transmit  4096 / 4096 ",
        "status: Version update completed.",
    };
    // Compares from the back, so the number of progress lines between the first four and the last
    // four need not be spelled out here; the bar check below covers each chunk.
    EXPECT_TRUE(std::equal(expectedTail.rbegin(), expectedTail.rend(), statuses.rbegin()));
    // The bar reaches each region's length exactly with its last acknowledgement.
    EXPECT_NE(std::find(events.begin(), events.end(), "pos 921600"), events.end());
    EXPECT_EQ(run.feedback.ProgressUpper(), 4096);
    EXPECT_EQ(run.feedback.ProgressPos(), 4096);
    // Step by step: an erase shows 1 of 10 while it waits and 10 once it succeeded; a write
    // moves with each acknowledged chunk.
    std::vector<std::string> expectedBar = {
        "range 0..10", "pos 1", "pos 10", "range 0..10", "pos 1", "pos 10", "range 0..921600"};
    // Adds 225 positions, one for each 4096-byte chunk of the 921600-byte region. Both erases
    // stand before them, so this also fixes that erasing is finished before the first write.
    for (int sent = 4096; sent <= 921600; sent += 4096)
    {
        expectedBar.push_back("pos " + std::to_string(sent));
    }
    expectedBar.insert(expectedBar.end(), {"range 0..4096", "pos 4096"});
    std::vector<std::string> bar;
    std::copy_if(events.begin(), events.end(), std::back_inserter(bar),
                 [](const std::string& e)
                 { return e.rfind("range ", 0) == 0 || e.rfind("pos ", 0) == 0; });
    EXPECT_EQ(bar, expectedBar);
    // 225 chunks for the large region and one for the 4096-byte region make 226, so a reliable
    // pedal gets no chunk twice. The two erases are one for each region.
    EXPECT_EQ(run.Received(0x02), 226);
    EXPECT_EQ(run.Received(0x0A), 2);
    EXPECT_EQ(run.feedback.RunEnds(), std::vector<RunEnd>{RunEnd::Completed});
}

TEST(UpdateRun, UnreliablePedalStillGetsExactFlash)
{
    for (const char* behaviour : {"nak-every=5", "drop-every=57", "nak-every=3,drop-every=71"})
    {
        // Long enough that a slow answer is never taken for a lost one, also on a loaded machine:
        // the answers are not matched to their requests, so a late one would be taken for the
        // next chunk's.
        UpdateTimings timings = TestTimings();
        timings.writeWait = std::chrono::milliseconds(500);
        SimulatedRun run(behaviour, SyntheticPackage(), timings);
        run.Run();
        EXPECT_TRUE(run.feedback.Errors().empty()) << behaviour;
        EXPECT_EQ(run.feedback.StatusText(), Strings::UpdateCompleted) << behaviour;
        ExpectFlashHoldsPackage(run.pedal.Model(), SyntheticPackage());
    }
}

// A late answer leaves the signal set, so the next wait returns at once with it: the run goes
// on one answer behind, and must still write the flash exactly.
TEST(UpdateRun, LateAnswersSatisfyTheNextWait)
{
    // Five chunks are enough here: one for the first section and four for the second, whose last
    // 100 bytes do not fit into three chunks of 4096.
    BuilderPackage small;
    small.sections.push_back({0, PseudoRandomBytes(4096, 1), 0x149000, std::nullopt});
    small.sections.push_back({4, PseudoRandomBytes(3 * 4096 + 100, 2), 0x68000, std::nullopt});
    std::vector<uint8_t> package;
    std::string error;
    ASSERT_EQ(BuildPackage(small, package, error), 0) << error;

    UpdateTimings timings = TestTimings();
    // Must stay below the 90 ms answer delay. The first wait then gives up after 60 ms, and its
    // answer arrives about 30 ms into the following one.
    timings.writeWait = std::chrono::milliseconds(60);
    SimulatedRun run("ack-delay=90", package, timings);
    run.Run();
    EXPECT_TRUE(run.feedback.Errors().empty());
    EXPECT_EQ(run.feedback.StatusText(), Strings::UpdateCompleted);
    ExpectFlashHoldsPackage(run.pedal.Model(), package);
    EXPECT_GT(run.Received(0x02), 5) << "a chunk whose answer came late was sent again";
}

// The kinds of ending that a row can expect. Silent means that neither an error nor an end of the
// run is reported.
enum class End
{
    Completed,
    Failed,
    MustRestart,
    Silent,
};

// One row of the tables. Rows are filled by position, so a new field belongs at the end, with a
// default, or existing rows shift.
struct RunCase
{
    const char* name;
    const char* behaviour;
    // Called after the run is built and before it starts, the moment to add interceptors or unplug
    // the pedal.
    std::function<void(SimulatedRun&)> setup;
    End end;
    // Compared for End::Failed alone; other rows leave it empty or pass "" to reach the fields
    // behind it.
    const char* error = "";
    std::function<void(SimulatedRun&)> check = nullptr;
    // A function instead of a span, so the package is fetched when the test executes and not while
    // the table is being built. A Completed row calls it twice, so it has to return the same bytes
    // each time, in storage that outlives the call.
    std::span<const uint8_t> (*package)() = &SyntheticPackage;
    // Short only where every answer is withheld, so that a slow answer is never taken for one.
    std::chrono::milliseconds writeWait = TestTimings().writeWait;
};

// Keeps the unanswered cases quick: 32 withheld answers at 60 ms take about two seconds.
constexpr std::chrono::milliseconds kShortWait{60};

class RunEnds : public testing::TestWithParam<RunCase>
{
};

// The test body calls setup without checking it, and calling an empty std::function throws. Rows
// with nothing to prepare therefore name this one, whereas check may stay null.
void NoSetup(SimulatedRun&) {}

TEST_P(RunEnds, AsTheTableSays)
{
    const RunCase& row = GetParam();
    UpdateTimings timings = TestTimings();
    timings.writeWait = row.writeWait;
    SimulatedRun run(row.behaviour, row.package(), timings);
    row.setup(run);
    run.Run();

    const auto errors = run.feedback.Errors();
    switch (row.end)
    {
    case End::Completed:
        EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
        EXPECT_EQ(run.feedback.StatusText(), Strings::UpdateCompleted);
        ExpectFlashHoldsPackage(run.pedal.Model(), row.package());
        break;
    case End::Failed:
        // Compares the whole list, so a second error or a repeated one fails the row as well.
        EXPECT_EQ(errors, std::vector<std::string>{row.error});
        break;
    case End::MustRestart:
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(run.feedback.StatusText(), Strings::ReadyForUpdate);
        break;
    case End::Silent:
        EXPECT_TRUE(errors.empty());
        break;
    }
    // Every end but the silent one reports itself once, last of all.
    static const std::map<End, std::vector<RunEnd>> kReported = {
        {End::Completed, {RunEnd::Completed}},
        {End::Failed, {RunEnd::Failed}},
        {End::MustRestart, {RunEnd::AwaitingRestart}},
        {End::Silent, {}},
    };
    // A new End value needs an entry in the map, since at() throws for a missing key.
    EXPECT_EQ(run.feedback.RunEnds(), kReported.at(row.end));
    const auto events = run.feedback.Events();
    if (!kReported.at(row.end).empty())
    {
        // back() needs a non-empty list. A row that should have reported an end has at least that
        // event, while a silent run is kept out by the condition.
        EXPECT_EQ(events.back().rfind("run ended", 0), 0u) << "nothing is reported after the end";
    }
    if (row.check)
    {
        row.check(run);
    }
}

auto ErasedNothing = [](SimulatedRun& run) { EXPECT_EQ(run.Received(0x0A), 0); };

// The rows follow the exchange from identity to finish. die-after gives the number of messages the
// pedal still answers: with 1 the identity is answered and connect is not, and with 4 the types
// 0x7E, 0x52, 0x64 and 0x12 are answered and Start, the fifth, is not. A finish answered with a
// failure still completes the run, but a finish without an answer fails it although the flash is
// already exact.
INSTANTIATE_TEST_SUITE_P(
    Sequence, RunEnds,
    testing::Values(
        RunCase{"IdentityRequestNotSent", "", [](SimulatedRun& r) { r.pedal.Unplug(); },
                End::Failed, Strings::CantOpenMidiOut},
        RunCase{"Silent", "silent", NoSetup, End::Failed, Strings::TimeOut1},
        RunCase{"IdentityNotAccepted", "identity=6E002601", NoSetup, End::Failed,
                Strings::IllegalDevice, ErasedNothing},
        RunCase{"FamilyNotAccepted", "identity=6E012600", NoSetup, End::Failed,
                Strings::IllegalDevice},
        RunCase{"OtherModelAccepted", "identity=6E002200", NoSetup, End::Completed},
        RunCase{"IdentityAnsweredWithFailure", "",
                [](SimulatedRun& r) { Intercept(r, 0x7E, Always(1)); }, End::Failed,
                Strings::IllegalDevice},
        RunCase{"ConnectUnanswered", "die-after=1", NoSetup, End::Failed, Strings::TimeOut1},
        RunCase{"ConnectFails", "", [](SimulatedRun& r) { Intercept(r, 0x52, Always(1)); },
                End::Failed, Strings::TransferError},
        RunCase{"PackageInvalid", "", NoSetup, End::Failed, Strings::IllegalDevice, ErasedNothing,
                []
                {
                    // Static because the returned span merely points at the bytes, which must
                    // still exist after the lambda has returned.
                    static const std::vector<uint8_t> corrupted = CorruptedPackage();
                    return std::span<const uint8_t>(corrupted);
                }},
        RunCase{"NoPackageCarried", "", NoSetup, End::Failed, Strings::IllegalDevice, ErasedNothing,
                [] { return std::span<const uint8_t>(); }},
        RunCase{"VersionRefused", "refuse-version", NoSetup, End::Failed, Strings::VersionRefused,
                [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x01), 0) << "Start never sent"; }},
        RunCase{"StartUnanswered", "die-after=4", NoSetup, End::Failed, Strings::TimeOut1},
        RunCase{"LowBattery", "battery-low", NoSetup, End::Failed, Strings::LowBattery,
                ErasedNothing},
        RunCase{"StartFails", "", [](SimulatedRun& r) { Intercept(r, 0x01, Always(1)); },
                End::Failed, Strings::TransferError, ErasedNothing},
        RunCase{"MustRestart", "restart", NoSetup, End::MustRestart, "", ErasedNothing},
        RunCase{"NoBootStamp", "no-stamp", NoSetup, End::Completed},
        RunCase{
            "FinishUnanswered", "", [](SimulatedRun& r) { Intercept(r, 0x04, Always(kSwallow)); },
            End::Failed, Strings::TransferError,
            [](SimulatedRun& r) { ExpectFlashHoldsPackage(r.pedal.Model(), SyntheticPackage()); }},
        RunCase{"FinishFails", "", [](SimulatedRun& r) { Intercept(r, 0x04, Always(1)); },
                End::Completed}),
    [](const testing::TestParamInfo<RunCase>& param) { return param.param.name; });

// Fixes the repeat limits. An erase is tried up to seven times when it is answered with a failure,
// but is not repeated after a timeout. A chunk is tried up to 32 times for either reason, and the
// last failure decides the error: 31 failure codes followed by silence report TimeOut2, and the
// reverse reports TransferError.
INSTANTIATE_TEST_SUITE_P(
    FlashSteps, RunEnds,
    testing::Values(
        RunCase{"EraseUnanswered", "die-after=5", NoSetup, End::Failed, Strings::TimeOut3,
                [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x0A), 1) << "no repeat"; }},
        RunCase{"EraseSevenFailures", "nak-every=1", NoSetup, End::Failed, Strings::TransferError,
                [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x0A), 7); }},
        RunCase{"EraseSixFailuresThenSuccess", "",
                [](SimulatedRun& r) { Intercept(r, 0x0A, FirstN(6, 1)); }, End::Completed},
        RunCase{"WriteNeverAnswered", "",
                [](SimulatedRun& r) { Intercept(r, 0x02, Always(kSwallow)); }, End::Failed,
                Strings::TimeOut2, [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x02), 32); },
                &SyntheticPackage, kShortWait},
        RunCase{"WriteAlwaysFails", "", [](SimulatedRun& r) { Intercept(r, 0x02, Always(1)); },
                End::Failed, Strings::TransferError,
                [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x02), 32); }},
        RunCase{"LastFailureATimeOut", "",
                [](SimulatedRun& r)
                { Intercept(r, 0x02, [](int count) { return count < 32 ? 1 : kSwallow; }); },
                End::Failed, Strings::TimeOut2, nullptr, &SyntheticPackage, kShortWait},
        RunCase{"LastFailureAnErrorCode", "",
                [](SimulatedRun& r)
                { Intercept(r, 0x02, [](int count) { return count < 32 ? kSwallow : 1; }); },
                End::Failed, Strings::TransferError, nullptr, &SyntheticPackage, kShortWait},
        RunCase{"ChunksFail31TimesEach", "",
                [](SimulatedRun& r)
                {
                    // Messages 1 to 31 fail and the 32nd writes the first chunk; 33 to 63 fail and
                    // the 64th writes the second. This passes only if the tries start afresh with
                    // each chunk. The 62 failures come on top of the regular 226 messages.
                    Intercept(r, 0x02,
                              [](int count)
                              { return count <= 31 || (count >= 33 && count <= 63) ? 1 : kPass; });
                },
                End::Completed, "",
                [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x02), 226 + 62); }}),
    [](const testing::TestParamInfo<RunCase>& param) { return param.param.name; });

// The same signal has a different effect at each step. At identity, start, erase and write it ends
// the run without a report, and the erase or write is not repeated. Connect and the version check
// treat it like any other failure code, and at the boot stamp and at finish the run still
// completes.
INSTANTIATE_TEST_SUITE_P(
    Code255, RunEnds,
    testing::Values(
        RunCase{"AtIdentity", "", [](SimulatedRun& r) { SignalCode255After(r, 0x7E); },
                End::Silent},
        RunCase{"AtConnect", "", [](SimulatedRun& r) { SignalCode255After(r, 0x52); }, End::Failed,
                Strings::TransferError},
        RunCase{"AtBootStamp", "", [](SimulatedRun& r) { SignalCode255After(r, 0x64); },
                End::Completed},
        RunCase{"AtVersionCheck", "", [](SimulatedRun& r) { SignalCode255After(r, 0x12); },
                End::Failed, Strings::VersionRefused},
        RunCase{"AtStart", "", [](SimulatedRun& r) { SignalCode255After(r, 0x01); }, End::Silent,
                "", ErasedNothing},
        RunCase{"AtErase", "", [](SimulatedRun& r) { SignalCode255After(r, 0x0A); }, End::Silent,
                "", [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x0A), 1); }},
        RunCase{"AtWrite", "", [](SimulatedRun& r) { SignalCode255After(r, 0x02); }, End::Silent,
                "", [](SimulatedRun& r) { EXPECT_EQ(r.Received(0x02), 1); }},
        RunCase{"AtFinish", "", [](SimulatedRun& r) { SignalCode255After(r, 0x04); },
                End::Completed}),
    [](const testing::TestParamInfo<RunCase>& param) { return param.param.name; });
} // namespace
