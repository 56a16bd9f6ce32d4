/*
 * Redraws a 40-column bar in place on standard error using carriage returns; off a terminal, the
 * returned function is empty.
 */
#include "tools/movasim/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace movasim {

std::function<void(double)> TerminalProgressBar() {
  if (isatty(STDERR_FILENO) == 0) return {};
  return [done = false](double fraction) mutable {
    if (done) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int width = 40;
    // A fraction of 0.5 gives 20 '#', then 20 spaces and " 50%". The first call at 1.0 ends the
    // line, and later calls draw nothing.
    const int filled = int(fraction * width);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                 width - filled, "", int(fraction * 100));
    if (fraction >= 1.0) {
      std::fputs("\n", stderr);
      done = true;
    }
    std::fflush(stderr);
  };
}

}  // namespace movasim
