// The subcommand table and the program around it (see command.h).

#include "tools/movasim/command.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "platform/usb/usbmon_capture.h"
#include "tools/movasim/wave_devices.h"

namespace movasim {

namespace {

std::vector<CommandEntry>& Table() {
  static std::vector<CommandEntry> table;
  return table;
}

constexpr const char* kDefaultCommand = "demo";

// Ctrl-C ends the run where it is: the capture ends on the last whole
// record (one being written is finished first) and the registry file is only replaced by a run that finished (and is no
// longer listening for Ctrl-C), so there is nothing to tidy but the message.
void Interrupted(int) {
  sim::usb::UsbmonCapture::FinishWritesForExit();
  static const char kMessage[] = "movasim: interrupted\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitInterrupted);
}

}  // namespace

bool RegisterCommand(CommandEntry entry) {
  Table().push_back(std::move(entry));
  return true;
}

std::vector<CommandEntry> RegisteredCommands() {
  std::vector<CommandEntry> commands = Table();
  std::sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return commands;
}

int Main(int argc, char** argv) {
  CLI::App app{"The Tarvik driver package on a simulated machine: units on USB host controllers, Movakern loaded."};
  app.footer(ExitStatusHelp());
  app.fallthrough();  // rig options after the subcommand's name reach the program
  std::vector<std::string> unitTexts;
  sim::rig::RigOptions options;
  app.add_option("--unit", unitTexts,
                 "A unit to attach, in order: hs or fs, then modifiers joined by ':' "
                 "(rates=0x1ff, ppm=50, bcd=0x0102, controller=N, no-config). Default: one hs unit.");
  app.add_option("--registry", options.registryFile,
                 "A .reg file loaded at start (when it exists) and saved at the end of a run that succeeds.");
  app.add_option("--pcap", options.pcapFile,
                 "Capture the USB traffic of every controller to this pcap file (usbmon; controller N is bus N+1).");
  app.add_flag("--realtime", options.realtime, "Follow the wall clock instead of virtual time.");
  uint32_t driverRate = 0;
  app.add_option("--rate", driverRate,
                 "Set the units' driver rate through the control device first, as the settings program "
                 "does; the wave devices are then registered and named for it.")
      ->check(CLI::IsMember(std::vector<uint32_t>(std::begin(kDriverRates), std::end(kDriverRates))));

  struct Chosen {
    CLI::App* subcommand;
    std::unique_ptr<Command> command;
  };
  std::vector<Chosen> commands;
  for (const CommandEntry& entry : RegisteredCommands()) {
    Chosen chosen{app.add_subcommand(entry.name, entry.summary), entry.make()};
    chosen.command->AddOptions(*chosen.subcommand);
    commands.push_back(std::move(chosen));
  }
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    return Fail(kExitUsage, "", error.what() + std::string(" (see --help)"));
  }

  if (unitTexts.empty()) unitTexts.push_back("hs");
  for (const std::string& text : unitTexts) {
    std::string error;
    std::optional<sim::rig::UnitSetup> setup = sim::rig::ParseUnitSetup(text, &error);
    if (!setup) {
      return Fail(kExitUsage, "--unit", error);
    }
    options.units.push_back(*setup);
  }

  Command* command = nullptr;
  for (Chosen& chosen : commands)
    if (chosen.subcommand->parsed() || (app.get_subcommands().empty() && chosen.subcommand->get_name() == kDefaultCommand))
      command = chosen.command.get();
  if (command == nullptr) {
    return Fail(kExitUsage, "", std::string("no ") + kDefaultCommand + " command is built in");
  }

  command->ConfigureRig(options);
  std::signal(SIGINT, Interrupted);
  sim::rig::Rig rig(options);
  std::string error;
  using RegistryOnStop = sim::rig::Rig::Registry;
  if (!rig.Start(&error)) {
    rig.Stop(nullptr, RegistryOnStop::Keep);
    return Fail(kExitRunFailed, "the rig did not start", error);
  }
  int rateStatus = kExitOk;
  if (driverRate != 0 && !SetDriverRate(rig, driverRate, &error, &rateStatus)) {
    rig.Stop(nullptr, RegistryOnStop::Keep);
    return Fail(rateStatus, "--rate", error);
  }
  int status = command->Run(rig);
  // Only a run that did what it was asked writes its registry. That run is
  // over, so Ctrl-C no longer ends it halfway through writing the file and
  // leaving the temporary beside it.
  if (status == kExitOk) std::signal(SIGINT, SIG_IGN);
  if (!rig.Stop(&error, status == kExitOk ? RegistryOnStop::Save : RegistryOnStop::Keep)) {
    return Fail(kExitRunFailed, "the rig did not stop cleanly", error);
  }
  return status;
}

}  // namespace movasim
