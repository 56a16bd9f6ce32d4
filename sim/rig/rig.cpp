// The rig (see rig.h).

#include "sim/rig/rig.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "driver/core/driver_globals.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/registry.h"
#include "settings/movapanl_program.h"

namespace sim::rig {

namespace {

// Pool tag of freed IRP storage, skipped by the leak check; the trailing space is part of the
// four-character tag.
constexpr char kIrpStorageTag[] = "Irp ";

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Serials follow attach order: the third unit attached gets TV0003.
std::u16string SerialNumberFor(size_t attachIndex) {
  char text[16];
  std::snprintf(text, sizeof text, "TV%04zu", attachIndex + 1);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  sim::MachineOptions machineOptions;
  // Virtual time unless the options ask for the real clock.
  machineOptions.clock = options_.realtime ? sim::ClockMode::RealTime : sim::ClockMode::Virtual;
  machine_ = std::make_unique<sim::Machine>(machineOptions);
}

// A started rig that was not stopped is stopped here; since a destructor returns nothing, any
// problems are only printed.
Rig::~Rig() {
  if (started_ && !stopped_) {
    std::string error;
    if (!Stop(&error)) std::fprintf(stderr, "rig: %s\n", error.c_str());
  }
}

// Creates controllers one at a time until the index exists, so asking for 2 on an empty machine
// makes controllers 0, 1 and 2.
sim::usb::Controller& Rig::ControllerAt(unsigned index) {
  auto controllers = sim::usb::Controllers(*machine_);
  while (controllers.size() <= index) {
    sim::usb::CreateController(*machine_);
    controllers = sim::usb::Controllers(*machine_);
  }
  return *controllers[index];
}

bool Rig::Start(std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  if (started_) return fail("the rig is already started");
  // Set before any check, so even a partial start counts as started and the destructor still runs
  // Stop.
  started_ = true;

  // Outputs first, so a run that could not keep its results does not start.
  if (!options_.registryFile.empty()) {
    RegFileResult savable = machine_->service<sim::Registry>().CheckRegFileSavable(options_.registryFile);
    if (!savable) return fail(savable.message);
  }
  if (!options_.pcapFile.empty()) {
    std::string reason;
    if (!sim::usb::StartCapture(*machine_, options_.pcapFile, &reason))
      return fail("cannot create the capture file " + options_.pcapFile + ": " + reason);
    capturing_ = true;
  }

  // An existing registry file is loaded before the driver, so DriverEntry sees its values; a
  // missing file is not an error.
  if (!options_.registryFile.empty()) {
    std::error_code ignored;
    if (std::filesystem::exists(options_.registryFile, ignored)) {
      RegFileResult loaded = machine_->service<sim::Registry>().LoadRegFile(options_.registryFile);
      // The message names the file and the line.
      if (!loaded) return fail("registry file not loaded: " + loaded.message);
    }
  }

  // The package's settings program, so WinExec("Movapanl.exe ...") starts it.
  std::string programError;
  if (!movapanl::Install(*machine_, &programError)) return fail("Movapanl not installed: " + programError);

  // Every controller up to the highest one a unit names exists before the driver loads.
  unsigned highest = 0;
  for (const UnitSetup& setup : options_.units) highest = std::max(highest, setup.controller);
  ControllerAt(highest);

  sim::DriverEntryRoutine entry = options_.driverEntry != nullptr ? options_.driverEntry : &DriverEntry;
  // Pool usage by tag before DriverEntry is the baseline the leak check subtracts.
  poolBeforeDriver_ = machine_->pool().liveByTag();
  NTSTATUS status = sim::PnpManager::Of(*machine_).LoadDriver(kServiceName, entry, &driver_);
  if (!NT_SUCCESS(status)) {
    driver_ = nullptr;
    return fail("DriverEntry failed with " + Hex(static_cast<uint32_t>(status)));
  }

  for (const UnitSetup& setup : options_.units) Attach(setup);
  // Only a rig that got this far saves its registry on Stop.
  registryReady_ = true;
  return true;
}

sim::usb::Device& Rig::Attach(const UnitSetup& setup) {
  sim::unit::UnitConfig config;
  config.fullSpeed = setup.fullSpeed;
  config.crystalPpm = setup.ppm;
  if (setup.rateMask) {
    config.descriptors.outRateMask = *setup.rateMask;
    config.descriptors.inRateMask = *setup.rateMask;
  }
  if (setup.bcdDevice) config.descriptors.bcdDevice = *setup.bcdDevice;
  // The serial comes from the count of units attached so far, whatever their controller.
  config.serialNumber = SerialNumberFor(units_.size());
  std::function<void(sim::unit::TarvikUnit&)> prepare;
  // The unit is told to refuse configuration before it is attached.
  if (setup.refuseConfiguration) prepare = [](sim::unit::TarvikUnit& unit) { unit.RefuseConfiguration(true); };
  sim::usb::Device& device = ControllerAt(setup.controller).Attach(config, kServiceName, prepare);
  units_.push_back(&device);
  return device;
}

void Rig::RemoveUnits(std::vector<std::string>* problems) {
  auto& pnp = sim::PnpManager::Of(*machine_);
  for (size_t i = 0; i < units_.size(); ++i) {
    PDEVICE_OBJECT pdo = units_[i]->pdo();
    if (pdo == nullptr) continue;  // unplugged: already gone
    const sim::PnpManager::DeviceNode* node = pnp.FindNode(pdo);
    // Nodes already removed are skipped. A refused removal is recorded, and the unit is then
    // surprise-removed so that unloading can still proceed.
    if (node == nullptr || node->state == sim::PnpManager::NodeState::Removed) continue;
    NTSTATUS status = pnp.RemoveDevice(pdo);
    if (!NT_SUCCESS(status)) {
      problems->push_back("unit " + std::to_string(i + 1) + " refused removal with " +
                          Hex(static_cast<uint32_t>(status)) + "; it was surprise-removed");
      pnp.SurpriseRemoveDevice(pdo);
    }
  }
}

void Rig::CheckDriverUnloaded(std::vector<std::string>* problems) {
  // While the driver is still loaded, its allocations may be live, so the pool is not checked.
  if (sim::PnpManager::Of(*machine_).IsLoaded(kServiceName)) {
    problems->push_back(units_.empty() ? "Movakern stays loaded: it never got a unit"
                                       : "Movakern did not unload: some of its device objects are still referenced");
    return;
  }
  for (const auto& [tag, usage] : machine_->pool().liveByTag()) {
    // The I/O manager keeps the storage of freed IRPs to catch late use;
    // IRPs still in use were checked when the driver unloaded.
    if (tag == kIrpStorageTag) continue;
    auto before = poolBeforeDriver_.find(tag);
    // Tags that are new since the driver loaded have baseline 0. A tag with 3 blocks before and 5
    // now reports 2 leaked blocks.
    size_t baseline = before == poolBeforeDriver_.end() ? 0 : before->second.blocks;
    if (usage.blocks > baseline)
      problems->push_back("pool leak: '" + tag + "' " + std::to_string(usage.blocks - baseline) +
                          " blocks left after Movakern unloaded");
  }
}

bool Rig::Stop(std::string* error, Registry registry) {
  if (stopped_) return true;
  stopped_ = true;
  std::vector<std::string> problems;
  // Units are removed only when DriverEntry succeeded.
  if (driver_ != nullptr) {
    RemoveUnits(&problems);
    CheckDriverUnloaded(&problems);
  }
  if (capturing_) sim::usb::StopCapture(*machine_);
  // The registry is written only after a problem-free shutdown of a fully started rig, and only
  // when the caller asks for Registry::Save.
  if (registry == Registry::Save && problems.empty() && registryReady_ && !options_.registryFile.empty()) {
    RegFileResult saved = machine_->service<sim::Registry>().SaveRegFile(options_.registryFile);
    if (!saved) problems.push_back("cannot save the registry to " + options_.registryFile + ": " + saved.message);
  }
  if (problems.empty()) return true;
  if (error) {
    error->clear();
    // Problems are joined with semicolons in the order found.
    for (const std::string& problem : problems) *error += (error->empty() ? "" : "; ") + problem;
  }
  return false;
}

// Runs body on a simulated thread in a new process and waits for it. The inner scope destroys the
// thread object before the handles the body left open are closed.
void Rig::RunClient(const std::function<void()>& body, bool is32Bit) {
  sim::Process* process = machine_->objects().CreateProcess(is32Bit);
  {
    sim::SimulatedThread thread(*machine_, body, process);
    thread.Join();
  }
  machine_->objects().CloseAllHandles(*process);
}

}  // namespace sim::rig
