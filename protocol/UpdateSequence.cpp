/*
 * Takes a pedal through a whole firmware update on the worker thread, as a fixed chain of requests
 * and awaited replies. The pedal is identified and connected, the package is parsed into a plan,
 * the pedal confirms the version, and the flash steps run between the start and finish commands.
 * Replies arrive on the timer thread, where the interpreter stores their data and code before it
 * sets the event that AwaitReply waits for. Once the window is closing, waits return at once and
 * reports are dropped.
 */
#include "package/FirmwarePackage.h"
#include "package/ImageBuffer.h"
#include "package/UpdatePlan.h"
#include "protocol/Messages.h"
#include "protocol/StringTable.h"
#include "protocol/TextFormat.h"
#include "protocol/UpdateContext.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{
constexpr FourBytes kAcceptedIdentities[3] = {
    {0x6E, 0x00, 0x26, 0x00},
    {0x6E, 0x00, 0x26, 0x00},
    {0x6E, 0x00, 0x22, 0x00},
};

bool IsAccepted(const FourBytes& identity)
{
    return std::find(std::begin(kAcceptedIdentities), std::end(kAcceptedIdentities), identity) !=
           std::end(kAcceptedIdentities);
}
} // namespace

int CUpdateContext::QueryBootStamp(uint8_t (&stamp)[4])
{
    SendBootStampQuery();
    // A timeout leaves the optional empty, which differs from every code, so it fails here like a
    // refusal or the closing; stamp then keeps the caller's bytes.
    if (AwaitReply(PedalWait::BootStamp, m_timings.bootStampWait) != ReplySuccess)
    {
        return -1;
    }
    const FourBytes received = g_bootStamp;
    std::memcpy(stamp, received.data(), received.size());
    return 0;
}

int CUpdateContext::CheckVersion(uint32_t version)
{
    SendVersionCheck(version);
    return AwaitReply(PedalWait::VersionCheck, m_timings.versionWait) == ReplySuccess ? 0 : -1;
}

unsigned UpdateWorker(CUpdateContext* window)
{
    CUpdateContext& w = *window;
    const UpdateTimings& timings = w.Timings();

    // Sent straight from the constant without the lock, since it uses neither g_sendBuffer nor the
    // identity.
    if (w.SendSysEx(kIdentityRequest, sizeof kIdentityRequest) != 0)
    {
        w.Fail(Strings::CantOpenMidiOut);
        return 0;
    }
    auto code = w.AwaitReply(PedalWait::Identity, timings.identityWait);
    if (!code)
    {
        w.Fail(Strings::TimeOut1);
        return 0;
    }
    if (*code == ReplyWindowClosing)
    {
        return 0;
    }
    if (*code != ReplySuccess)
    {
        w.Fail(Strings::IllegalDevice);
        return 0;
    }

    const FourBytes identity = w.m_deviceIdentity;
    CUpdateContext::AdoptIdentity(identity);
    if (!IsAccepted(identity))
    {
        w.Fail(Strings::IllegalDevice);
        return 0;
    }
    // Reached only with an accepted pedal, so a refused one leaves the updater's own Identity
    // Reply as it was.
    CUpdateContext::AnswerWithIdentity(identity);

    w.SendCommand(TypeConnect);
    code = w.AwaitReply(PedalWait::Connect, timings.connectWait);
    if (!code)
    {
        w.Fail(Strings::TimeOut1);
        return 0;
    }
    // The closing code also ends up here; Fail then shows nothing, as Tell drops its reports.
    if (*code != ReplySuccess)
    {
        w.Fail(Strings::TransferError);
        return 0;
    }

    const std::span<const uint8_t> package = LoadPackage(w.PackageResource());
    w.m_imageData = package.data();

    // Without an answer the stamp stays all zero: a defined value, under which a package's
    // boot section is written unless it ends in four zero bytes.
    uint8_t bootStamp[4] = {0, 0, 0, 0};
    w.QueryBootStamp(bootStamp);

    CFirmwarePackage firmware;
    // The check is built from the boot stamp, so the query has to come before parsing.
    if (firmware.Parse(g_imageBuffer, static_cast<uint32_t>(package.size()),
                       MakePackageCheck(bootStamp)) != kParseOk)
    {
        w.Fail(Strings::IllegalDevice);
        return 0;
    }
    w.m_stepCount = BuildPlan(firmware.GetSections());

    if (w.CheckVersion(firmware.GetVersion()) != 0)
    {
        w.Fail(Strings::VersionRefused);
        return 0;
    }

    w.SendCommand(TypeStart);
    w.SetStatusText("");
    code = w.AwaitReply(PedalWait::Start, timings.startWait);
    if (!code)
    {
        w.Fail(Strings::TimeOut1);
        return 0;
    }
    switch (*code)
    {
    case ReplySuccess:
        break;
    // Not treated as an error: no box is shown and the run ends as AwaitingRestart.
    case ReplyMustRestart:
        w.SetStatusText(Strings::ReadyForUpdate);
        w.EndRun(RunEnd::AwaitingRestart);
        return 0;
    case ReplyLowBattery:
        w.Fail(Strings::LowBattery);
        return 0;
    case ReplyWindowClosing:
        return 0;
    default:
        w.Fail(Strings::TransferError);
        return 0;
    }

    w.Pause(RunPause::AfterStart, timings.startPause);
    w.SetStepText(FormatText("0/%d", w.m_stepCount));
    if (w.RunPlan() < 0)
    {
        return 0;
    }

    w.SendCommand(TypeFinish);
    // Closing counts as an answer here, but the pause then ends at once and the reports below are
    // dropped.
    if (!w.AwaitReply(PedalWait::Finish, timings.finishWait))
    {
        w.Fail(Strings::TransferError);
        return 0;
    }
    w.Pause(RunPause::AfterFinish, timings.finishPause);
    w.SetStatusText(Strings::UpdateCompleted);
    w.EndRun(RunEnd::Completed);
    return 0;
}
