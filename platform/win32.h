// The one door to the Win32 API. For a Windows target this is the real API;
// the native test build gets the same declarations from the simulation.
// Winsock (ws2_32) goes through this door too.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock 2 (the network port, loaded at run time, and the monitor's metrics
// endpoint) comes before windows.h, which would otherwise bring the old one.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <setupapi.h>
#include <winternl.h>
#include <wtsapi32.h>
#include <sddl.h>
#else
#include "platform/win32_decl.h"
#include "platform/winsock_decl.h"
#endif

// setupapi is loaded at run time; these are the shapes of the five entry points.
using PFN_SetupDiGetClassDevsA = HDEVINFO(WINAPI*)(const GUID* cls, LPCSTR enumerator, void* parent,
                                                   DWORD flags);
using PFN_SetupDiEnumDeviceInterfaces = BOOL(WINAPI*)(HDEVINFO set, PSP_DEVINFO_DATA info,
                                                      const GUID* cls, DWORD index,
                                                      PSP_DEVICE_INTERFACE_DATA data);
using PFN_SetupDiGetDeviceInterfaceDetailA = BOOL(WINAPI*)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                           PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                           DWORD size, LPDWORD required,
                                                           PSP_DEVINFO_DATA info);
using PFN_SetupDiCreateDeviceInterfaceRegKeyA = HKEY(WINAPI*)(HDEVINFO set,
                                                             PSP_DEVICE_INTERFACE_DATA data,
                                                             DWORD reserved, REGSAM sam,
                                                             void* infHandle, LPCSTR infSection);
using PFN_SetupDiDestroyDeviceInfoList = BOOL(WINAPI*)(HDEVINFO set);

// ntdll's object calls with an object path (NtOpenSection, NtOpenMutant,
// NtOpenEvent share this shape) and wtsapi32's session list, loaded at run time.
using PFN_NtOpenObject = NTSTATUS(NTAPI*)(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// NtCreateSection and NtCreateEvent, for the objects a service makes in
// another session's namespace (OBJ_OPENIF in the attributes: an object of
// the name that exists is opened, with STATUS_OBJECT_NAME_EXISTS).
using PFN_NtCreateSection = NTSTATUS(NTAPI*)(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                             const long long* maximumSize, ULONG protect, ULONG allocation,
                                             HANDLE file);
using PFN_NtCreateEvent = NTSTATUS(NTAPI*)(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                           int eventType, unsigned char initialState);
inline constexpr ULONG kObjOpenIf = 0x00000080u;
inline constexpr NTSTATUS kStatusObjectNameExists = 0x40000000;
inline constexpr int kSynchronizationEvent = 1;  // auto-reset
inline constexpr ULONG kSecCommit = 0x08000000u;
using PFN_WTSEnumerateSessionsA = BOOL(WINAPI*)(HANDLE server, DWORD reserved, DWORD version,
                                                PWTS_SESSION_INFOA* sessions, DWORD* count);
using PFN_WTSFreeMemory = void(WINAPI*)(PVOID memory);

// An entry point found by GetProcAddress, as its own function type (through
// the generic function type, which converts to any other).
template <class T>
T ProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
