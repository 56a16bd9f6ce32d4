#include "settings/movapanl_program.h"

#include "dlgkit.h"
#include "platform/sim/desktop.h"
#include "platform/sim/dialog_program.h"
#include "platform/sim/registry.h"
#include "platform/sim/resource_script.h"
#include "settings/drv_prop_app.h"

namespace movapanl {

bool ProgramImage(sim::ProgramImage* image, std::string* error) {
  // Read once: every machine installs the same script.
  static const sim::ui::ParseResult script = sim::ui::LoadResourceScript(MOVAPANL_RC);
  if (!script.ok) {
    if (error) *error = script.error;
    return false;
  }
  *image = sim::DialogKitProgram<CDrvPropApp>(kProgramFileName, script.script);
  return true;
}

bool Install(sim::Machine& machine, std::string* error) {
  sim::ProgramImage image;
  if (!ProgramImage(&image, error)) return false;
  // The loader's shutdown reaches the desktop: it must exist before the
  // loader, since the machine makes no service while shutting them down.
  sim::ui::Desktop::Of(machine);
  sim::Programs::Of(machine).Install(std::move(image));
  return true;
}

void SetInstallFolder(sim::Machine& machine, const std::string& hostFolder) {
  sim::ui::Desktop::Of(machine).MapDrive('C', hostFolder);
  machine.service<sim::Registry>().WriteString(kInstallFolderKey, "", u"C:");
}

}  // namespace movapanl
