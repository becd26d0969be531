// vqmphook: the Explorer extension that gives the player's drive its own
// Format (and, on Windows 95, 98 and NT 4.0, Eject) entries. An in-process
// COM server; the outside setup program registers its class.
#pragma once

#include <objbase.h>

#define VQMPHOOK_API __attribute__((visibility("default")))

// The only class the server hands out.
inline constexpr CLSID CLSID_PlayerShellExt = {
    0x561C0287, 0x15B7, 0x4BD6, {0x8F, 0x97, 0x7B, 0x1D, 0x1F, 0x6A, 0x34, 0xA4}};

inline constexpr const char* kVqmpHookFileName = "vqmphook.dll";

extern "C" {
VQMPHOOK_API HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
VQMPHOOK_API HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
}

// Makes "vqmphook.dll" a library of the machine: LoadLibraryA finds it by
// that file name, with its two exports and its string table.
VQMPHOOK_API void RegisterVqmpHook();
