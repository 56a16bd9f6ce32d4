// Self-registration as regsvr32 runs it: the class key with the library's
// path in the system directory, the driver's entry where hosts look, and
// what happens to keys that are already there.
#include "tests/asio/asio_machine.h"

namespace asiotest {
namespace {

constexpr char kClassKey[] = "HKEY_CLASSES_ROOT\\CLSID\\{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}";
constexpr char kServerKey[] = "HKEY_CLASSES_ROOT\\CLSID\\{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}\\InprocServer32";
constexpr char kDriverKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\Tarvik ASIO";
constexpr char16_t kOwnPath[] = u"C:\\Windows\\System32\\Movlink6.dll";
constexpr char16_t kForeignPath[] = u"C:\\Program Files\\Other\\Other.dll";

class Registration : public AsioMachine {
 protected:
  std::u16string Value(const char* key, const char* name) {
    return registry().ReadString(key, name).value_or(u"<missing>");
  }
  void Register(bool unregister = false) {
    InProcess([&] { EXPECT_EQ(asiohost::RegisterServer("Movlink6.dll", unregister), S_OK); });
  }
  void ExpectOwnKeys() {
    EXPECT_EQ(Value(kClassKey, ""), u"Tarvik ASIO");
    EXPECT_EQ(Value(kServerKey, ""), kOwnPath);
    EXPECT_EQ(Value(kServerKey, "ThreadingModel"), u"Apartment");
    EXPECT_EQ(Value(kDriverKey, "CLSID"), u"{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}");
    EXPECT_EQ(Value(kDriverKey, "Description"), u"Tarvik ASIO");
  }
};

TEST_F(Registration, WritesTheClassAndTheDriverEntry) {
  Register();
  ExpectOwnKeys();
  // "Apartment" and its terminator, 10 bytes as written, kept in UTF-16.
  EXPECT_EQ(registry().ReadValue(kServerKey, "ThreadingModel")->data.size(), 20u);
  InProcess([] {
    auto drivers = asiohost::ListAsioDrivers();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].name, "Tarvik ASIO");
  });
}

TEST_F(Registration, RegisteringTwiceRewritesTheSameKeysFromScratch) {
  Register();
  registry().CreateKey(std::string(kClassKey) + "\\Stale");
  registry().WriteString(kDriverKey, "Stale", u"x");
  Register();
  ExpectOwnKeys();
  EXPECT_FALSE(registry().KeyExists(std::string(kClassKey) + "\\Stale")) << "its own class key was deleted first";
  EXPECT_FALSE(registry().ReadString(kDriverKey, "Stale").has_value()) << "the driver entry too";
}

TEST_F(Registration, AClassKeyNamingAnotherLibraryIsLeftAloneButTheDriverEntryIsWritten) {
  registry().WriteString(kServerKey, "", kForeignPath);
  Register();
  EXPECT_EQ(Value(kServerKey, ""), kForeignPath);
  EXPECT_EQ(Value(kServerKey, "ThreadingModel"), u"<missing>");
  EXPECT_EQ(Value(kDriverKey, "CLSID"), u"{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}");
}

TEST_F(Registration, TheStoredPathIsComparedWithoutRegardToCase) {
  registry().WriteString(kServerKey, "", u"c:\\windows\\system32\\MOVLINK6.DLL");
  Register();
  ExpectOwnKeys();
}

// A class key whose server path cannot be read is taken as this driver's
// own and repaired.
TEST_F(Registration, AClassKeyWithoutAServerPathIsRepaired) {
  registry().CreateKey(kClassKey);
  Register();
  ExpectOwnKeys();
}

TEST_F(Registration, UnregisteringRemovesBothKeysWhicheverLibraryTheClassNames) {
  Register();
  registry().WriteString(kServerKey, "", kForeignPath);
  Register(/*unregister=*/true);
  EXPECT_FALSE(registry().KeyExists(kClassKey));
  EXPECT_FALSE(registry().KeyExists(kDriverKey));
  EXPECT_TRUE(registry().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO")) << "the hosts' list itself stays";
  Register(/*unregister=*/true);  // nothing left to remove is no failure
}

}  // namespace
}  // namespace asiotest
