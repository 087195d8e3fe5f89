#pragma once

// The SysEx messages that pass between the updater and the pedal.

#include "protocol/SysExCodec.h"

#include <cstdint>

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;
constexpr uint8_t kManufacturerId = 0x52;
constexpr uint8_t kUniversalNonRealtime = 0x7E;
constexpr uint8_t kGeneralInformation = 0x06;
constexpr uint8_t kIdentityRequestId = 0x01;
constexpr uint8_t kIdentityReplyId = 0x02;

// Device-family message types (byte 4).
enum MessageType : uint8_t
{
    TypeStatus = 0x00,
    TypeStart = 0x01,
    TypeWriteBlock = 0x02,
    TypeFinish = 0x04,
    TypeErase = 0x0A,
    TypeVersionCheck = 0x12,
    TypeConnect = 0x52,
    TypeDataBlock = 0x60,
    TypeBootStamp = 0x64,
};

// Further device-family types that the pedal sends. Only the type is read, so each is named by
// the reaction that it gets: a request is acknowledged with a Status message, an
// acknowledgement answers the waiting request with success, a notice is let pass.
enum IncomingType : uint8_t
{
    IncomingRequest01 = 0x01,
    IncomingAcknowledgement = 0x02,
    IncomingNotice = 0x03,
    IncomingRequest04 = 0x04,
    IncomingRequest05 = 0x05,
};

// The codes of the Status messages that the updater sends.
constexpr uint8_t kStatusAccepted = 0;
constexpr uint8_t kStatusNotHandled = 1;

constexpr uint8_t kBootStampQueryMarker = 0x44;
constexpr uint8_t kBootStampReplyMarker = 0x45;
constexpr uint8_t kDataBlockMarker = 0x04;
constexpr uint8_t kDataBlockKind = 0x30;

// Reply codes that the waiting operations act on.
enum ReplyCode : int32_t
{
    ReplySuccess = 0,
    ReplyFailure = 1,
    ReplyMustRestart = 11,
    ReplyLowBattery = 101,
    ReplyWindowClosing = 255,
};

constexpr uint8_t kIdentityRequest[6] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
constexpr uint32_t kIdentityReplyLength = 15;
constexpr uint8_t kStatusTemplate[7] = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
constexpr uint8_t kBootStampQueryTemplate[7] = {0xF0, 0x52, 0x00, 0x00, 0x64, 0x44, 0xF7};
constexpr uint8_t kVersionCheckTemplate[8] = {0xF0, 0x52, 0x00, 0x00, 0x12, 0x00, 0x00, 0xF7};
constexpr uint8_t kEraseTemplate[16] = {0xF0, 0x52, 0x00, 0x00, 0x0A, 0, 0, 0,
                                        0,    0,    0,    0,    0,    0, 0, 0xF7};
constexpr uint8_t kWriteBlockHead[5] = {0xF0, 0x52, 0x00, 0x00, 0x02};
constexpr uint32_t kWriteBlockOverhead = 18;
constexpr uint32_t kMaxBlockLength = 16383;

constexpr uint32_t kSendBufferSize = 65536;
static_assert(PackedLength(kMaxBlockLength) + kWriteBlockOverhead <= kSendBufferSize);
