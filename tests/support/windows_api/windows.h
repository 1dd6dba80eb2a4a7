// The few Windows API names platform/file_windows.cpp uses, declared for a build elsewhere, so
// that its read loop runs in a portable test against reads the test serves
// (tests/file_windows_test.cpp, which defines the functions). The constants are the system's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#define WINAPI
#define NTAPI

using BOOL = int;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using NTSTATUS = LONG;
using PVOID = void*;
using PULONG = ULONG*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using HMODULE = void*;
using FARPROC = std::intptr_t (*)();

// All bits set rather than null, so a null check does not catch it. The inner cast widens -1 to
// pointer width before it becomes a pointer.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

// Both views share the same eight bytes, and the halves line up with QuadPart only on a
// little-endian machine: 0x100000002 there reads as LowPart 2 and HighPart 1.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Offset and OffsetHigh are the halves of one 64-bit file position: 5 GiB, 0x140000000, is Offset
// 0x40000000 with OffsetHigh 1.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
using PIO_APC_ROUTINE = void (*)(PVOID, PIO_STATUS_BLOCK, ULONG);

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD FILE_SHARE_DELETE = 4;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// Has every attribute bit set, FILE_ATTRIBUTE_DIRECTORY included, so compare against it before
// testing single bits, or a failed lookup passes for a directory.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
// On Windows, a synchronous ReadFile given an OVERLAPPED position at or past the end fails with
// this code instead of succeeding with zero bytes.
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_UNEXP_NET_ERR = 59;
constexpr DWORD ERROR_NETNAME_DELETED = 64;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_WORKING_SET_QUOTA = 1453;

BOOL CloseHandle(HANDLE handle);
HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags);
DWORD GetFileType(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL ReadFile(HANDLE file, void* into, DWORD size, LPDWORD read, OVERLAPPED* at);
DWORD GetLastError();
HMODULE GetModuleHandleW(const wchar_t* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
DWORD GetFileAttributesA(const char* path);
DWORD TlsAlloc();
// Null can mean an empty slot or a failure. On Windows a successful call also clears the last
// error, so save an earlier GetLastError result first.
void* TlsGetValue(DWORD slot);
BOOL TlsSetValue(DWORD slot, void* value);
