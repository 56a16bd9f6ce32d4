// The rig: one simulated machine with host controllers, Tarvik units and
// Movakern loaded through the PnP manager, as the tools and the end-to-end
// tests use it. The registry can be loaded from a .reg file at start and is
// saved back at the end of a run that went well; teardown removes every
// unit, unloads the driver and runs the verifier's leak check.
//
// A Rig is driven from the thread that created it (a simulated thread of
// its machine). User-mode clients run through RunClient, in a process of
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/objects.h"
#include "platform/sim/pnp.h"
#include "platform/sim/pool.h"
#include "platform/sim/usb_bus.h"
#include "sim/rig/unit_setup.h"

namespace sim::rig {

inline constexpr char16_t kServiceName[] = u"Movakern";
// The driver's service key as a .reg file names it.
inline constexpr char kServiceKeyPath[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Movakern";

struct RigOptions {
  std::vector<UnitSetup> units;  // attached in order by Start
  std::string registryFile;     // loaded at Start, saved at Stop; empty: neither
  std::string pcapFile;         // capture of every controller's traffic; empty: none
  bool realtime = false;
  // The driver to load; null loads Movakern's own DriverEntry.
  sim::DriverEntryRoutine driverEntry = nullptr;
};

class Rig {
 public:
  explicit Rig(RigOptions options);
  ~Rig();  // Stop, if not stopped
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Checks that the output files can be written, loads the registry,
  // creates the controllers the units name (at least one), starts the
  // capture, loads the driver and attaches the units. False with a message.
  bool Start(std::string* error);
  // Attaches one more unit (after Start), creating its controller if needed.
  sim::usb::Device& Attach(const UnitSetup& setup);
  // Removes every unit, unloads the driver, checks for leaks and, when
  // asked and all went well, saves the registry: a failed run leaves the
  // file as it was. False with a message when any step failed. The driver
  // unloads when its last device goes, so a rig that never attached a unit
  // keeps it loaded and fails here.
  enum class Registry { Save, Keep };
  bool Stop(std::string* error, Registry registry = Registry::Save);

  sim::Machine& machine() { return *machine_; }
  PDRIVER_OBJECT driver() const { return driver_; }
  const std::vector<sim::usb::Device*>& units() const { return units_; }

  // Runs `body` on a new simulated thread in a user-mode process of its own
  // (a 32-bit one when asked) and waits for it; the process's handles are
  // closed afterwards, as at process exit.
  void RunClient(const std::function<void()>& body, bool is32Bit = false);
  void RunFor(uint64_t duration) { machine_->RunFor(duration); }

 private:
  sim::usb::Controller& ControllerAt(unsigned index);
  void RemoveUnits(std::vector<std::string>* problems);
  void CheckDriverUnloaded(std::vector<std::string>* problems);

  RigOptions options_;
  std::unique_ptr<sim::Machine> machine_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<sim::usb::Device*> units_;
  // Pool in use before the driver was loaded; what it holds beyond this
  // after unloading is a leak.
  std::map<std::string, sim::Pool::TagUsage> poolBeforeDriver_;
  bool capturing_ = false;
  bool registryReady_ = false;  // Start went through: the hive is the run's to save
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace sim::rig
