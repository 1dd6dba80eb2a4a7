// The C runtime's names for a FILE's handle, as tests/support/windows_api/windows.h declares them.
#pragma once

#include <cstdint>
#include <cstdio>

int _fileno(std::FILE* file);
std::intptr_t _get_osfhandle(int descriptor);
