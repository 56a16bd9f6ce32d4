// Movapanl installed on a simulated machine (model side only): the program
// image the machine's loader starts for WinExec("Movapanl.exe ..."), in a
// process of its own with its application object, its resources read from
// the same script windres compiles, and the units reached through
// CreateFileW and DeviceIoControl only. Tools and tests include this; the
// program does not.
#pragma once

#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/programs.h"

namespace movapanl {

inline constexpr char16_t kProgramFileName[] = u"Movapanl.exe";
// Where the installation records its folder (the README lies below it).
inline constexpr char kInstallFolderKey[] =
    "HKEY_CLASSES_ROOT\\CLSID\\{7E2F4A91-3B6D-4a5e-9C07-D4B1E8F2A063}\\Movident";

// The image, or false with the script's parse error.
bool ProgramImage(sim::ProgramImage* image, std::string* error);
// Puts the image on the machine's search path.
bool Install(sim::Machine& machine, std::string* error);
// Makes a host folder the installation folder: drive C: of the machine
// maps to it and the class key's default value names it, so the README
// lookup finds "<folder>/Readme/Readme_EN.htm" and its siblings.
void SetInstallFolder(sim::Machine& machine, const std::string& hostFolder);

}  // namespace movapanl
