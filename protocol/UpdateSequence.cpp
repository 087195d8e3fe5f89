#include "package/FirmwarePackage.h"
#include "package/ImageBuffer.h"
#include "package/UpdatePlan.h"
#include "protocol/Messages.h"
#include "protocol/StringTable.h"
#include "protocol/TextFormat.h"
#include "protocol/UpdateContext.h"

#include <cstring>

namespace
{
constexpr uint8_t kAcceptedIdentities[3][4] = {
    {0x6E, 0x00, 0x26, 0x00},
    {0x6E, 0x00, 0x26, 0x00},
    {0x6E, 0x00, 0x22, 0x00},
};

bool IsAccepted(const uint8_t (&identity)[4])
{
    for (const auto& row : kAcceptedIdentities)
    {
        if (std::memcmp(row, identity, sizeof row) == 0)
        {
            return true;
        }
    }
    return false;
}

void AdoptIdentity(const uint8_t (&identity)[4])
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_deviceIdentity, identity, sizeof identity);
}

void AnswerWithIdentity(const uint8_t (&identity)[4])
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_identityReply + 6, identity, sizeof identity);
}
} // namespace

int CUpdateContext::QueryBootStamp(uint8_t (&stamp)[4])
{
    {
        std::lock_guard lock(g_sendBufferLock);
        std::memcpy(g_sendBuffer, kBootStampQueryTemplate, sizeof kBootStampQueryTemplate);
        g_sendBuffer[3] = g_deviceIdentity[0];
        SendSysEx(g_sendBuffer, sizeof kBootStampQueryTemplate);
    }
    const auto code = AwaitReply(m_timings.bootStampWait);
    if (code != ReplySuccess)
    {
        return -1;
    }
    UnpackFour(g_bootStamp, stamp);
    return 0;
}

int CUpdateContext::CheckVersion(uint32_t version)
{
    {
        std::lock_guard lock(g_sendBufferLock);
        std::memcpy(g_sendBuffer, kVersionCheckTemplate, sizeof kVersionCheckTemplate);
        g_sendBuffer[3] = g_deviceIdentity[0];
        Encode14(version, g_sendBuffer + 5);
        SendSysEx(g_sendBuffer, sizeof kVersionCheckTemplate);
    }
    return AwaitReply(m_timings.versionWait) == ReplySuccess ? 0 : -1;
}

unsigned UpdateWorker(CUpdateContext* window)
{
    CUpdateContext& w = *window;
    const UpdateTimings& timings = w.Timings();

    if (w.SendSysEx(kIdentityRequest, sizeof kIdentityRequest) != 0)
    {
        w.Fail(Strings::CantOpenMidiOut);
        return 0;
    }
    auto code = w.AwaitReply(timings.identityWait);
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

    // The model code goes into every later message, also when the device is refused.
    uint8_t identity[4];
    UnpackFour(w.m_deviceIdentity, identity);
    AdoptIdentity(identity);
    if (!IsAccepted(identity))
    {
        w.Fail(Strings::IllegalDevice);
        return 0;
    }
    AnswerWithIdentity(identity);

    w.SendCommand(TypeConnect);
    code = w.AwaitReply(timings.connectWait);
    if (!code)
    {
        w.Fail(Strings::TimeOut1);
        return 0;
    }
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
    code = w.AwaitReply(timings.startWait);
    if (!code)
    {
        w.Fail(Strings::TimeOut1);
        return 0;
    }
    switch (*code)
    {
    case ReplySuccess:
        break;
    case ReplyMustRestart:
        w.SetStatusText(Strings::ReadyForUpdate);
        w.ReenableControls();
        w.EnableExecute(false);
        w.m_awaitingRestart = true;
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

    w.Pause(timings.startPause);
    w.SetStepText(FormatText("0/%d", w.m_stepCount));
    if (w.RunPlan() < 0)
    {
        return 0;
    }

    w.SendCommand(TypeFinish);
    if (!w.AwaitReply(timings.finishWait))
    {
        w.Fail(Strings::TransferError);
        return 0;
    }
    w.Pause(timings.finishPause);
    w.SetStatusText(Strings::UpdateCompleted);
    w.ReenableControls();
    w.EnableExecute(false);
    return 0;
}
