// The system call's types, declared with the rest in tests/support/windows_api/windows.h.
#pragma once

#include "windows.h"
