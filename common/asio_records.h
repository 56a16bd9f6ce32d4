// Records of the ASIO control requests, as the ASIO driver sends them and
// the kernel driver answers them in place. Every record starts with a word
// the kernel ignores; handles and addresses travel as 64-bit values in both
// builds, except in the 32-bit form of the create-buffers record.
#pragma once

#include <cstddef>

#include "common/windows_base.h"

struct ASIO_OPEN_RECORD {
  ULONG Reserved;
  ULONG Value;  // not interpreted
  ULONG Kind;   // 0: this unit joins as a member; otherwise the group starts
  ULONG Padding;
  ULONGLONG SwitchEvent;  // handle, for the group open
};
static_assert(offsetof(ASIO_OPEN_RECORD, Kind) == 8);
static_assert(offsetof(ASIO_OPEN_RECORD, SwitchEvent) == 0x10);
static_assert(sizeof(ASIO_OPEN_RECORD) == 24);

struct ASIO_CLOSE_RECORD {
  ULONG Reserved;
  ULONG Kind;  // 0: member close; otherwise the group stops
  ULONG Unused;
};
static_assert(sizeof(ASIO_CLOSE_RECORD) == 12);

struct ASIO_LATENCY_RECORD {
  ULONG Reserved;
  ULONG InputLatency;  // frames
  ULONG OutputLatency;
};
static_assert(sizeof(ASIO_LATENCY_RECORD) == 12);

struct ASIO_BUFFER_SIZE_RECORD {
  ULONG Minimum;  // frames
  ULONG Maximum;
  ULONG Preferred;
  ULONG Granularity;
};
static_assert(sizeof(ASIO_BUFFER_SIZE_RECORD) == 16);

// One 32-bit value at +4: sample size, event flags, sample rate, bus-time
// flag.
struct ASIO_VALUE_RECORD {
  ULONG Reserved;
  ULONG Value;
};
static_assert(sizeof(ASIO_VALUE_RECORD) == 8);

struct ASIO_SAMPLE_POSITION_RECORD {
  ULONG Reserved;
  ULONG CallerTimeMs;  // in: the caller's millisecond clock now
  ULONG SlotTimeMs;    // out: the published slot's time on the caller's clock
  ULONG SlotIndex;     // out
};
static_assert(sizeof(ASIO_SAMPLE_POSITION_RECORD) == 16);

struct ASIO_CREATE_BUFFERS_RECORD {
  ULONG Reserved;
  ULONG BufferFrames;
  ULONG RingFrames;  // 64 x BufferFrames
  ULONG Padding;
  ULONGLONG Address;  // the shared block in the caller's address space
  ULONG Length;
  ULONG Unused;
};
static_assert(offsetof(ASIO_CREATE_BUFFERS_RECORD, Address) == 0x10);
static_assert(offsetof(ASIO_CREATE_BUFFERS_RECORD, Length) == 0x18);
static_assert(sizeof(ASIO_CREATE_BUFFERS_RECORD) == 32);

// The same request from a 32-bit process.
struct ASIO_CREATE_BUFFERS_RECORD32 {
  ULONG Reserved;
  ULONG BufferFrames;
  ULONG RingFrames;
  ULONG Address;
  ULONG Length;
};
static_assert(sizeof(ASIO_CREATE_BUFFERS_RECORD32) == 20);

struct ASIO_VENDOR_VALUE_RECORD {
  ULONG Reserved;
  USHORT Value;
  USHORT Unused;
};
static_assert(sizeof(ASIO_VENDOR_VALUE_RECORD) == 8);

// Sent by register with handles; the kernel fills the object fields, and
// unregister gets the record back as the kernel returned it.
struct ASIO_EVENT_RECORD {
  ULONG Reserved;
  UCHAR StatusFlag;  // 1: register the status event too
  UCHAR Padding[3];
  ULONGLONG StatusEvent;         // handle
  ULONGLONG StatusEventObject;   // out
  ULONGLONG DeviceGoneEvent;     // handle
  ULONGLONG DeviceGoneObject;    // out
  ULONGLONG ClientThread;        // handle of the client's ASIO thread
};
static_assert(offsetof(ASIO_EVENT_RECORD, StatusFlag) == 4);
static_assert(offsetof(ASIO_EVENT_RECORD, StatusEvent) == 0x08);
static_assert(offsetof(ASIO_EVENT_RECORD, StatusEventObject) == 0x10);
static_assert(offsetof(ASIO_EVENT_RECORD, DeviceGoneEvent) == 0x18);
static_assert(offsetof(ASIO_EVENT_RECORD, DeviceGoneObject) == 0x20);
static_assert(offsetof(ASIO_EVENT_RECORD, ClientThread) == 0x28);
static_assert(sizeof(ASIO_EVENT_RECORD) == 48);

struct ASIO_CLIENT_INFO_RECORD {
  ULONG Reserved;
  ULONG ClientValues[2];  // kept for the client, never interpreted
  ULONG BufferFrames;     // out, with the size report
  ULONG Minimum;
  ULONG Maximum;
  ULONG Preferred;
  ULONG Granularity;
};
static_assert(sizeof(ASIO_CLIENT_INFO_RECORD) == 32);

struct ASIO_RATE_RECORD {
  ULONG Reserved;
  ULONG Rate;
  ULONG Apply;  // set-rate: non-zero sets the group's rate only
};
static_assert(sizeof(ASIO_RATE_RECORD) == 12);
