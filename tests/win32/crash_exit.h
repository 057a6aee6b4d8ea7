#pragma once

#include <windows.h>

namespace tesvan::test {

// Given as the only argument, makes the test program crash on purpose instead of running tests.
inline constexpr char kCrashArgument[] = "--tesvan-crash-on-purpose";

// The exit status of a test program that crashed.
inline constexpr DWORD kCrashExitCode = 3;

}  // namespace tesvan::test
