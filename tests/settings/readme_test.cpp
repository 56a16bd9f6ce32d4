// The README button of both dialogs: where the program looks (the
// installation folder's value, the file of the user's language), when the
// button is enabled, and what opening it asks of the shell.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "settings/movapanl_program.h"
#include "tests/settings/settings_fixture.h"

namespace settingstest {
namespace {

namespace fs = std::filesystem;

// A host folder standing for the machine's drive C:.
class ReadmeFolders {
 public:
  ReadmeFolders() : root_(fs::temp_directory_path() / ("movapanl-readme-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ReadmeFolders() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  // "<folder>/Readme/<file>" as a file, or as a folder of that name.
  void Add(const std::string& folder, const std::string& file, bool asFolder = false) {
    const fs::path path = root_ / folder / "Readme" / file;
    if (asFolder) {
      fs::create_directories(path);
      return;
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<html><body>Tarvik</body></html>\n";
  }

 private:
  fs::path root_;
};

class Readme : public SettingsProgramTest {
 protected:
  std::vector<const char*> UnitSetups() const override { return {UnitSetup()}; }
  virtual const char* UnitSetup() const { return "fs"; }  // the no-device dialog

  // Records C:\<folder> as the installation folder (nothing: no value).
  void Install(const std::u16string* folderValue) {
    desktop().MapDrive('C', folders.root().string());
    if (folderValue) registry().WriteString(movapanl::kInstallFolderKey, "", *folderValue);
  }
  // The README button's state, after a click on it when enabled.
  bool ReadmeEnabled(bool click) {
    const DWORD id = Launch();
    HWND dialog = WaitForDialog(u"Tarvik");  // the title in any language
    EXPECT_NE(dialog, nullptr);
    if (dialog == nullptr) return false;
    const bool enabled = Item(dialog, IDC_README).enabled;
    if (enabled && click) ClickAndSettle(dialog, IDC_README);
    desktop().PressKey(dialog, IsSettingsDialog(dialog) ? VK_RETURN : VK_ESCAPE);
    EXPECT_EQ(WaitForExit(id), 0u);
    return enabled;
  }

  ReadmeFolders folders;
};

TEST_F(Readme, TheButtonFollowsTheFileOfTheUsersLanguage) {
  folders.Add("Tarvik", "Readme_EN.htm");
  folders.Add("Tarvik", "Readme_DE.htm");
  const std::u16string value = u"C:\\Tarvik";
  Install(&value);

  EXPECT_TRUE(ReadmeEnabled(true));
  desktop().SetUserLanguage(0x407);
  EXPECT_TRUE(ReadmeEnabled(true));
  desktop().SetUserLanguage(0x40C);  // French: no Readme_FR.htm here
  EXPECT_FALSE(ReadmeEnabled(true));

  std::vector<sim::ui::ShellExecuteRecord> opened = desktop().shellExecutes();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].operation, u"open");
  EXPECT_EQ(opened[0].file, u"C:\\Tarvik\\Readme\\Readme_EN.htm");
  EXPECT_EQ(opened[0].parameters, u"");
  EXPECT_EQ(opened[0].directory, u"");
  EXPECT_EQ(opened[0].show, SW_SHOW);
  EXPECT_EQ(opened[1].file, u"C:\\Tarvik\\Readme\\Readme_DE.htm");
}

TEST_F(Readme, TheFolderValueMustBeShorterThan360Bytes) {
  struct Case {
    size_t characters;  // of the value "C:\xxx...", without its terminator
    bool found;
  } cases[] = {
      {178, true},   // 358 bytes with the terminator
      {179, false},  // 360 bytes
      {200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    const std::string folder(c.characters - 3, 'x');
    folders.Add(folder, "Readme_EN.htm");
    const std::u16string value = u"C:\\" + sim::ui::Utf16(folder);
    Install(&value);
    EXPECT_EQ(ReadmeEnabled(false), c.found);
  }
}

TEST_F(Readme, NoFileNoButton) {
  struct Case {
    const char* what;
    const char16_t* value;  // null: no value at all
    bool readmeIsAFolder;
  } cases[] = {
      {"no value", nullptr, false},
      {"an empty value", u"", false},
      {"a folder that is not there", u"C:\\Elsewhere", false},
      {"a folder where the file should be", u"C:\\Tarvik", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folders.root() / "Tarvik");
    folders.Add("Tarvik", "Readme_EN.htm", c.readmeIsAFolder);
    if (c.value) {
      const std::u16string value = c.value;
      Install(&value);
    } else {
      Install(nullptr);
    }
    EXPECT_FALSE(ReadmeEnabled(true));
  }
  EXPECT_TRUE(desktop().shellExecutes().empty());
}

// An installation folder recorded as the package's installation does: the
// settings dialog finds its README there.
class ReadmeOnTheRig : public SettingsProgramTest {
 protected:
  std::string ReadmeFolder() const override {
    folders.Add(".", "Readme_EN.htm");
    return folders.root().string();
  }
  mutable ReadmeFolders folders;
};

TEST_F(ReadmeOnTheRig, TheSettingsDialogOpensIt) {
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(IsSettingsDialog(dialog));
  ASSERT_TRUE(Item(dialog, IDC_README).enabled);
  ClickAndSettle(dialog, IDC_README);
  std::vector<sim::ui::ShellExecuteRecord> opened = desktop().shellExecutes();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].file, u"C:\\Readme\\Readme_EN.htm");
}

}  // namespace
}  // namespace settingstest
