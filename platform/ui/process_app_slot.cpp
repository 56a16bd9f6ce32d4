// The application object of a simulated process, kept by the machine, so
// copies of one program running in several processes of a machine do not
// share it. Outside any machine (static construction) a global serves.

#include <map>
#include <mutex>

#include "dlgkit_app_slot.h"
#include "platform/sim/machine.h"
#include "platform/sim/objects.h"

#include <wdm.h>

namespace {

class ProcessApps : public sim::Service {
 public:
  explicit ProcessApps(sim::Machine&) {}
  // The slot stays where it is while the machine lives (map nodes do not move).
  CWinApp*& For(sim::Process* process) {
    std::lock_guard<std::mutex> guard(lock_);
    return apps_[process];
  }

 private:
  std::mutex lock_;
  std::map<sim::Process*, CWinApp*> apps_;
};

}  // namespace

CWinApp*& DlgKitProcessApp() {
  static CWinApp* outsideMachines = nullptr;
  sim::Machine* machine = sim::Machine::Current();
  if (machine == nullptr) return outsideMachines;
  return machine->service<ProcessApps>().For(PsGetCurrentProcess());
}
