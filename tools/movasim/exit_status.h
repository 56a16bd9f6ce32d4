// movasim's exit statuses and its one way of reporting an error, so a
// script can tell a failed run from a bad command line or a missing device.
// Every error is one line on stderr that starts with "movasim:".
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace movasim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;      // the rig, or what the command ran, failed
inline constexpr int kExitUsage = 2;          // bad options or input; nothing was tried
inline constexpr int kExitDeviceMissing = 3;  // the unit or device the command needs is not there
inline constexpr int kExitInterrupted = 128 + SIGINT;  // Ctrl-C, as a shell reports the signal

// The table --help shows.
std::string ExitStatusHelp();

// Writes "movasim: WHERE: MESSAGE" ("movasim: MESSAGE" when `where` is
// empty) to stderr and returns `status`.
int Fail(int status, std::string_view where, std::string_view message);

}  // namespace movasim
