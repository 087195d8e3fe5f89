/*
 * Carries out g_plan against the pedal, erasing and writing flash regions with one request at a
 * time and a wait for its reply. RunPlan takes the entries in order and stops at the first region
 * that fails. Write data comes straight from g_imageBuffer at the plan's offsets, so the buffer
 * must still hold the package that the plan was built from. Both region methods retry after a
 * pause, but only a write repeats a request that got no answer.
 */
#include "package/ImageBuffer.h"
#include "package/PackageLayout.h"
#include "package/UpdatePlan.h"
#include "protocol/Messages.h"
#include "protocol/StringTable.h"
#include "protocol/TextFormat.h"
#include "protocol/UpdateContext.h"

#include <algorithm>

namespace
{
constexpr uint32_t kChunkSize = 4096;
constexpr int kEraseAttempts = 7;
constexpr int kChunkAttempts = 32;
constexpr int32_t kEraseProgressEnd = 10;

FlashRegion RegionOf(const UpdateStep& step)
{
    // A slot outside the table gives a region without a name rather than a read past kSlotNames.
    const bool known = step.slot >= 0 && step.slot < package_layout::kSlotCount;
    return FlashRegion{
        step.kind == StepErase ? FlashRegion::Action::Erase : FlashRegion::Action::Write,
        known ? std::string(package_layout::kSlotNames[static_cast<size_t>(step.slot)])
              : std::string(),
        step.flashAddress, step.flashLength};
}
} // namespace

int CUpdateContext::RunPlan()
{
    int32_t step = 1;
    for (const UpdateStep& entry : g_plan)
    {
        // The loop also visits the empty entries behind the last step: after four of four, step is
        // 5 and would show as 5/4.
        step = std::min(step, m_stepCount);
        SetStepText(FormatText("%d/%d", step, m_stepCount));
        if (entry.kind != StepEmpty)
        {
            ShowRegion(RegionOf(entry));
        }
        if (entry.kind == StepErase)
        {
            // The plan begins with an erase: what the pedal holds is incomplete from here on.
            if (step == 1)
            {
                ReportFlashChange();
            }
            if (EraseRegion(entry.flashAddress, entry.flashLength) != 0)
            {
                return -1;
            }
            ++step;
        }
        else if (entry.kind == StepWrite)
        {
            if (WriteRegion(entry.flashAddress, entry.flashLength,
                            g_imageBuffer + entry.imageOffset) != 0)
            {
                return -1;
            }
            ++step;
        }
    }
    return 0;
}

int CUpdateContext::EraseRegion(uint32_t flashAddress, uint32_t flashLength)
{
    int errors = 0;
    SetProgressRange(0, kEraseProgressEnd);
    for (;;)
    {
        SendErase(ModelCode(), flashAddress, flashLength);
        SetProgressPos(1);
        SetStatusText(Strings::ErasingFlash);
        const auto code = AwaitReply(PedalWait::Erase, m_timings.eraseWait);
        if (!code)
        {
            // An erase that gets no answer at all is not repeated.
            Fail(Strings::TimeOut3);
            return -1;
        }
        if (*code == ReplySuccess)
        {
            SetProgressPos(kEraseProgressEnd);
            return 0;
        }
        if (*code == ReplyWindowClosing)
        {
            // Ends the run without calling Fail, unlike the other ways out.
            return -1;
        }
        // The seventh error reply gives up, after six pauses and repeats.
        if (++errors == kEraseAttempts)
        {
            Fail(Strings::TransferError);
            return -1;
        }
        Pause(RunPause::BeforeRetry, m_timings.retryPause);
    }
}

int CUpdateContext::WriteRegion(uint32_t flashAddress, uint32_t length, const uint8_t* data)
{
    uint32_t sent = 0;
    int errors = 0;
    uint32_t chunk = kChunkSize;
    m_imageData = data;
    // Parse keeps the length within the payload, hence within 32 MiB, so it fits a signed number.
    m_writeTotal = static_cast<int32_t>(length);
    SetProgressRange(0, m_writeTotal);
    for (;;)
    {
        if (sent + chunk > length)
        {
            // Only the last block is shorter: 10000 bytes go as 4096, 4096 and 1808.
            chunk = length - sent;
        }
        SendWriteBlock(ModelCode(), m_imageData + sent, flashAddress + sent, chunk);
        SetStatusText(FormatText(Strings::DataTransmit, static_cast<int32_t>(sent), m_writeTotal));
        const auto code = AwaitReply(PedalWait::Write, m_timings.writeWait);
        // A time-out holds no code, so it equals neither reply and falls through to the error
        // count.
        if (code == ReplyWindowClosing)
        {
            return -1;
        }
        if (code == ReplySuccess)
        {
            // The limit of 32 thus counts failures in a row on one block; a failed block is sent
            // again from the same offset.
            errors = 0;
            sent += chunk;
            SetProgressPos(static_cast<int32_t>(sent));
            if (sent >= length)
            {
                SetStatusText(
                    FormatText(Strings::DataTransmit, static_cast<int32_t>(sent), m_writeTotal));
                return 0;
            }
            continue;
        }
        // Time-outs and error replies count together; the text names the last failure's kind.
        if (++errors == kChunkAttempts)
        {
            Fail(code ? Strings::TransferError : Strings::TimeOut2);
            return -1;
        }
        Pause(RunPause::BeforeRetry, m_timings.retryPause);
    }
}
