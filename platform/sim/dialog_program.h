// A dialog-kit program as the machine's loader starts it. Each start
// constructs the program's own application object in its new process, as
// every Windows process gets its own copy of the program's globals; the
// Windows build defines the global application object instead.
#pragma once

#include <utility>

#include "dlgkit.h"
#include "platform/sim/programs.h"

namespace sim {

template <class App>
ProgramImage DialogKitProgram(std::u16string fileName, ui::ResourceScript resources) {
  return {std::move(fileName), std::move(resources), [](HINSTANCE instance, const std::u16string&) {
            App app;
            return DlgKitWinMain(instance);
          }};
}

}  // namespace sim
