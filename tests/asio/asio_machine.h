// A simulated machine with no unit and the ASIO driver installed in its
// system directory: what the driver does as a COM server and when it finds
// no device. Bodies run on a thread of a user-mode process of their own.
#pragma once

#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <functional>

#include "asio/asio_identity.h"
#include "platform/asio/asio_interface.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/libraries.h"
#include "platform/sim/machine.h"
#include "platform/sim/objects.h"
#include "platform/sim/registry.h"
#include "tools/asio-host/driver_install.h"

namespace asiotest {

class AsioMachine : public testing::Test {
 protected:
  void SetUp() override { asiohost::InstallMovlink6(machine); }

  void InProcess(const std::function<void()>& body) {
    sim::Process* process = machine.objects().CreateProcess(false);
    {
      sim::SimulatedThread thread(machine, body, process);
      thread.Join();
    }
    machine.objects().CloseAllHandles(*process);
  }
  // In a process with COM initialised and the driver registered.
  void InHost(const std::function<void()>& body) {
    InProcess([&] {
      ASSERT_EQ(asiohost::RegisterServer("Movlink6.dll"), S_OK);
      ASSERT_EQ(CoInitialize(nullptr), S_OK);
      body();
      CoUninitialize();
    });
  }
  sim::Registry& registry() { return machine.service<sim::Registry>(); }

  sim::Machine machine;
};

// The library's exports, loaded as regsvr32 and COM load them.
struct Movlink6Exports {
  typedef HRESULT (*GetClassObject)(REFCLSID, REFIID, void**);
  typedef HRESULT (*NoArguments)();
  HMODULE module = LoadLibraryA("Movlink6.dll");
  GetClassObject getClassObject =
      reinterpret_cast<GetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
  NoArguments canUnloadNow =
      reinterpret_cast<NoArguments>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
  ~Movlink6Exports() { FreeLibrary(module); }
};

}  // namespace asiotest
