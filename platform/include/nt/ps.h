// Process structure: system threads and the current process and thread.
#pragma once

#include "driverspecs.h"
#include "nt/ob.h"

// A system thread's body; it starts at PASSIVE_LEVEL.
typedef _Function_class_(KSTART_ROUTINE) _IRQL_requires_same_ VOID(NTAPI KSTART_ROUTINE)(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PETHREAD PsGetCurrentThread();
PEPROCESS PsGetCurrentProcess();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetThreadId(PETHREAD Thread);
BOOLEAN PsIsSystemThread(PETHREAD Thread);
