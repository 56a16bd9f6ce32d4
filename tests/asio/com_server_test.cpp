// The driver library as a COM server: its class object, the factory's
// interfaces and aggregation, the driver object's interfaces, and the
// counts that decide when the library may be unloaded.
#include "tests/asio/asio_machine.h"

namespace asiotest {
namespace {

// A class and interface id that the server does not answer to, used as both a foreign class and a
// foreign interface.
DEFINE_GUID(kSomeOtherId, 0x12345678, 0x1234, 0x1234, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0);

struct IdCase {
  const char* what;
  const GUID* classId;
  const GUID* interfaceId;
  HRESULT expected;
};

// Calls DllGetClassObject directly, without COM, so each id pair reaches the library's export
// unfiltered.
TEST_F(AsioMachine, ClassObjectIsHandedOutOnlyForItsClassAndFactoryInterfaces) {
  const IdCase cases[] = {
      {"factory of the driver's class", &CLSID_TarvikAsio, &IID_IClassFactory, S_OK},
      {"IUnknown of the driver's class", &CLSID_TarvikAsio, &IID_IUnknown, S_OK},
      {"the class id as interface: not a factory interface", &CLSID_TarvikAsio, &CLSID_TarvikAsio, E_NOINTERFACE},
      {"another class", &kSomeOtherId, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"another class, another interface: the interface is checked first", &kSomeOtherId, &kSomeOtherId, E_NOINTERFACE},
  };
  InProcess([&] {
    Movlink6Exports dll;
    ASSERT_NE(dll.getClassObject, nullptr);
    for (const IdCase& c : cases) {
      SCOPED_TRACE(c.what);
      // A non-null value no call returns, so the test can tell whether a failing call wrote to the
      // out pointer at all, even just a null.
      void* sentinel = reinterpret_cast<void*>(0x1234);
      void* out = sentinel;
      EXPECT_EQ(dll.getClassObject(*c.classId, *c.interfaceId, &out), c.expected);
      if (c.expected == S_OK) {
        ASSERT_NE(out, sentinel);
        // Handed out with one reference: Release frees it.
        EXPECT_EQ(static_cast<IClassFactory*>(out)->Release(), 0u);
      } else {
        // The class object path leaves `out` untouched on failure, unlike the driver object's
        // QueryInterface below, which sets it to null.
        EXPECT_EQ(out, sentinel) << "a failure leaves the out pointer alone";
      }
    }
  });
}

// An outer object that counts what its aggregated driver forwards to it.
struct CountingOuter : IUnknown {
  // These counters only grow, so each assertion reads how many calls the aggregated driver
  // forwarded since this outer was made.
  ULONG addRefs = 0, releases = 0, queries = 0;
  // Refuses every interface, so any reference the test sees must have come from the inner object's
  // own IUnknown.
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    ++queries;
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release never free: the outer lives on the test's stack and only counts, so the
  // returned counts are not reference counts.
  STDMETHOD_(ULONG, AddRef)() override { return ++addRefs; }
  STDMETHOD_(ULONG, Release)() override { return ++releases; }
};

struct CreateCase {
  const char* what;
  bool aggregated;
  const GUID* interfaceId;
  HRESULT expected;
};

TEST_F(AsioMachine, FactoryCreatesTheDriverForItsClassIdAndAggregatesOnlyThroughIUnknown) {
  const CreateCase cases[] = {
      {"the class id gives IASIO", false, &CLSID_TarvikAsio, S_OK},
      {"IUnknown gives the inner unknown", false, &IID_IUnknown, S_OK},
      {"any other interface", false, &kSomeOtherId, E_NOINTERFACE},
      {"aggregated, asked for the class id", true, &CLSID_TarvikAsio, E_NOINTERFACE},
      {"aggregated, asked for IUnknown", true, &IID_IUnknown, S_OK},
  };
  InProcess([&] {
    Movlink6Exports dll;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(dll.getClassObject(CLSID_TarvikAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    for (const CreateCase& c : cases) {
      SCOPED_TRACE(c.what);
      // A new outer for each case keeps the counts at zero at the start of every case.
      CountingOuter outer;
      void* out = nullptr;
      EXPECT_EQ(factory->CreateInstance(c.aggregated ? &outer : nullptr, *c.interfaceId, &out), c.expected);
      if (c.expected != S_OK) {
        EXPECT_EQ(out, nullptr);
        // A refused creation must leave the object count where it was; otherwise the library would
        // stay loaded for good.
        EXPECT_EQ(dll.canUnloadNow(), S_OK) << "nothing was left alive";
        continue;
      }
      EXPECT_EQ(dll.canUnloadNow(), S_FALSE) << "a live object keeps the library";
      if (c.aggregated) {
        // The inner unknown: IASIO from it forwards reference counting to the outer object.
        auto* inner = static_cast<IUnknown*>(out);
        IASIO* asio = nullptr;
        ASSERT_EQ(inner->QueryInterface(CLSID_TarvikAsio, reinterpret_cast<void**>(&asio)), S_OK);
        // Exactly one AddRef reached the outer and none stayed on the inner, which is why
        // inner->Release below still reaches zero.
        EXPECT_EQ(outer.addRefs, 1u) << "the query's reference went to the outer object";
        asio->Release();
        EXPECT_EQ(outer.releases, 1u);
        EXPECT_EQ(inner->Release(), 0u);
      } else {
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u) << "the caller held exactly one reference";
      }
      EXPECT_EQ(dll.canUnloadNow(), S_OK);
    }
    // A null out pointer is refused with E_POINTER rather than creating an object that nobody
    // could release.
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_TarvikAsio, nullptr), E_POINTER);
    factory->Release();
  });
}

TEST_F(AsioMachine, DriverObjectAnswersItsClassIdAndIUnknownAndNothingElse) {
  InProcess([&] {
    Movlink6Exports dll;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(dll.getClassObject(CLSID_TarvikAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    factory->Release();

    IUnknown* again = nullptr;
    EXPECT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, inner) << "IUnknown through the inner unknown is the inner unknown";
    IASIO* asio = nullptr;
    EXPECT_EQ(inner->QueryInterface(CLSID_TarvikAsio, reinterpret_cast<void**>(&asio)), S_OK);
    // IASIO is a different pointer from the inner unknown, so the object hands out two distinct
    // interface pointers.
    EXPECT_NE(static_cast<void*>(asio), static_cast<void*>(inner));
    void* other = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(inner->QueryInterface(kSomeOtherId, &other), E_NOINTERFACE);
    // Here failure clears the out pointer to null, while DllGetClassObject left it alone.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(inner->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // Three references now: the creation's, `again`'s and `asio`'s.
    asio->Release();
    again->Release();
    // One reference, the creation's, still remains, so the library must stay loaded.
    EXPECT_EQ(dll.canUnloadNow(), S_FALSE);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(dll.canUnloadNow(), S_OK);
  });
}

TEST_F(AsioMachine, ServerLocksKeepTheLibraryLoaded) {
  InProcess([&] {
    Movlink6Exports dll;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(dll.getClassObject(CLSID_TarvikAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // A handed-out factory alone does not block unloading. Only live objects and server locks
    // count.
    EXPECT_EQ(dll.canUnloadNow(), S_OK) << "factories do not count as objects";
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // Each LockServer(TRUE) holds the library until it is matched by a LockServer(FALSE).
    EXPECT_EQ(dll.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(dll.canUnloadNow(), S_OK);
    factory->Release();
  });
}

// Through Windows' own way in: the registry names the library, COM loads
// it, and frees it once DllCanUnloadNow allows.
TEST_F(AsioMachine, CoCreateInstanceLoadsTheRegisteredLibraryAndFreesItWhenUnused) {
  // CoCreateInstance needs the registration that InHost writes and the COM initialisation it does
  // before the body runs.
  InHost([&] {
    IASIO* driver = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TarvikAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_TarvikAsio,
                               reinterpret_cast<void**>(&driver)),
              S_OK);
    EXPECT_EQ(sim::Libraries::Of(machine).LoadCount("Movlink6.dll"), 1);
    // COM asks DllCanUnloadNow, which answers S_FALSE while the driver object lives, so the load
    // count stays at one.
    CoFreeUnusedLibraries();
    EXPECT_EQ(sim::Libraries::Of(machine).LoadCount("Movlink6.dll"), 1) << "the driver object is alive";
    driver->Release();
    CoFreeUnusedLibraries();
    // With the last reference gone DllCanUnloadNow allows it, and COM frees the library, bringing
    // the count to zero.
    EXPECT_EQ(sim::Libraries::Of(machine).LoadCount("Movlink6.dll"), 0);
  });
}

}  // namespace
}  // namespace asiotest
