// How the wrapper has Windows look for a token module's own DLLs: beside that module and in System32,
// never in PATH or the current directory. The wrapper and velpkknw-check both load by it, so that the
// checker's verdict on a missing DLL is the wrapper's. Include only after windows.h.
#pragma once

const DWORD kSearchDllLoadDir = 0x00000100;      // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
const DWORD kSearchApplicationDir = 0x00000200;  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR
const DWORD kSearchSystem32 = 0x00000800;        // LOAD_LIBRARY_SEARCH_SYSTEM32
const DWORD kAlteredSearchPath = 0x00000008;     // LOAD_WITH_ALTERED_SEARCH_PATH

// The LOAD_LIBRARY_SEARCH_* flags exist where kernel32 exports AddDllDirectory.
inline bool HasSearchFlags() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
}

// The LoadLibraryEx flags for a module given by its full path: its own DLLs from beside it and System32;
// on a system without the search flags, the altered search path, which starts beside it too.
inline DWORD BesideThenSystem32Flags() {
  return HasSearchFlags() ? kSearchDllLoadDir | kSearchSystem32 : kAlteredSearchPath;
}
