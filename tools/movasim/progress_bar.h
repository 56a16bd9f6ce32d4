// A progress bar on standard error, drawn only when standard error is a
// terminal, so logs and pipes get the summary alone.
#pragma once

#include <functional>

namespace movasim {

std::function<void(double)> TerminalProgressBar();

}  // namespace movasim
