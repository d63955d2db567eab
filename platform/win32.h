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
// Winsock 2 comes before windows.h, which would otherwise bring the old one.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <setupapi.h>
#else
#include "sim/win32_decl.h"
#include "sim/winsock_decl.h"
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
