// The hive as a .reg file: what regedit would write, what it reads back,
// how a malformed file is refused, and that a failed save loses nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/platform/registry/registry_test_support.h"
#include "tests/support/files.h"

namespace {

using namespace registry_test;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// The text of a UTF-16LE file with its byte-order mark, as UTF-8.
std::string Utf16FileText(const std::string& bytes) {
  // EXPECT rather than ASSERT lets a file without the FF FE mark report a failure and still be
  // converted. Halving the byte count rounds down, so a trailing odd byte is dropped: 7 bytes give
  // (7 - 2) / 2 = 2 code units.
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::u16string text((bytes.size() - 2) / 2, u'\0');
  memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  return sim::Utf16ToUtf8(text);
}

// This is the inverse of Utf16FileText. It prepends the FF FE mark and appends two bytes per code
// unit. It adds no terminator, so a test can end the bytes wherever it needs to.
std::string Utf16FileBytes(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return bytes;
}

// Makes a unique directory under gtest's TempDir and removes it, along with the files directly
// inside it, when it goes out of scope.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = ::testing::TempDir() + "/regfile-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the writable pattern.data() and
    // not a copy.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDirectory() {
    // The mode is reset to 0755 first because a test may have left the directory at 0555, and
    // unlink would then fail. Only one level of entries is unlinked before rmdir; that is all
    // these tests create.
    chmod(path_.c_str(), 0755);
    for (const std::string& name : Entries()) unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }
  // Names come back in readdir order with "." and ".." skipped. Order only matters to a test once
  // more than one entry exists.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
      closedir(dir);
    }
    return names;
  }

 private:
  // The directory made by mkdtemp; File and Entries build on it.
  std::string path_;
};

// A hive with every kind of value the package stores, and names in more
// than ASCII.
void Populate(sim::Registry& registry) {
  // The Services path shared by the three DWORD writes below.
  const std::string service = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Movakern\\Parameters";
  registry.WriteDword(service + "\\Common", "BufSize2", 5);
  registry.WriteDword(service + "\\Common", "As44", 100);
  registry.WriteDword(service + "\\Device0", "DrvFreq", 48000);
  registry.CreateKey(service + "\\Device1");  // empty keys survive too
  // In the saved text this HKCR value shows up under HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as
  // WrittenAsRegeditWritesIt expects.
  registry.WriteString("HKCR\\CLSID\\{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}", "", u"Tarvik ASIO");
  registry.WriteString("HKCR\\CLSID\\{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}\\InprocServer32", "",
                       u"C:\\Windows\\system32\\Movlink6.dll");
  registry.WriteString("HKLM\\SOFTWARE\\Größe\\Звук", "Ключ \"quoted\"", u"значение ♪ \\ end");
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Liste", REG_MULTI_SZ, MultiString({u"eins", u"zwei", u"drei"}));
  // Byte i is i * 7 truncated to 8 bits. The first four bytes are 00,07,0e,15, and byte 99 is 693
  // mod 256 = 181. Both facts are checked below.
  std::vector<uint8_t> blob(100);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 7);
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Blob", REG_BINARY, blob);
  // An empty REG_BINARY must survive as a bare "hex:" with nothing after the colon.
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Empty", REG_BINARY, {});
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Expand", REG_EXPAND_SZ, Utf16Bytes(u"%SystemRoot%"));
  // The QWORD is given as raw bytes and comes out as hex(b) in the same byte order.
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  // Strings that "..." cannot carry faithfully: no terminator, a line break.
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Unterminated", REG_SZ, Utf16Bytes(u"ab", false));
  registry.WriteValue("HKLM\\SOFTWARE\\Größe", "Lines", REG_SZ, Utf16Bytes(u"one\r\ntwo"));
}

// Saves to disk, checks that the file matches SaveRegText byte for byte, then loads the file into
// a second Machine and requires an identical save. That is a full round trip of every value kind
// in Populate.
TEST(RegFile, SavedHiveLoadsBackTheSame) {
  TempDirectory dir;
  std::string saved;
  {
    sim::Machine machine;
    sim::Registry& registry = machine.service<sim::Registry>();
    Populate(registry);
    sim::RegFileResult result = registry.SaveRegFile(dir.File("hive.reg"));
    ASSERT_TRUE(result) << result.message;
    saved = ReadFileBytes(dir.File("hive.reg"));
    // File and text saves give the same bytes, which lets the other tests work on SaveRegText
    // alone.
    EXPECT_EQ(saved, registry.SaveRegText());
  }
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  sim::RegFileResult result = registry.LoadRegFile(dir.File("hive.reg"));
  ASSERT_TRUE(result) << result.message;
  // Comparing the re-saved text covers every value at once. The reads after it show which kind
  // went wrong.
  EXPECT_EQ(registry.SaveRegText(), saved);
  EXPECT_EQ(registry.ReadDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Movakern\\Parameters\\Device0", "DrvFreq"),
            48000u);
  EXPECT_TRUE(registry.KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Movakern\\Parameters\\Device1"));
  EXPECT_EQ(registry.ReadString("HKLM\\SOFTWARE\\Größe\\Звук", "Ключ \"quoted\""), u"значение ♪ \\ end");
  // These reads go through ReadValue so they check the stored type and raw bytes, not just a
  // converted string.
  auto value = [&](const char* name) { return registry.ReadValue("HKLM\\SOFTWARE\\Größe", name); };
  EXPECT_EQ(value("Liste")->type, ULONG(REG_MULTI_SZ));
  EXPECT_EQ(value("Liste")->data, MultiString({u"eins", u"zwei", u"drei"}));
  EXPECT_EQ(value("Blob")->data.size(), 100u);
  // 99 * 7 = 693, which truncates to 181.
  EXPECT_EQ(value("Blob")->data[99], uint8_t(99 * 7));
  EXPECT_TRUE(value("Empty")->data.empty());
  EXPECT_EQ(value("Expand")->type, ULONG(REG_EXPAND_SZ));
  EXPECT_EQ(value("Quad")->type, ULONG(REG_QWORD));
  // The unterminated string keeps exactly its four bytes with no terminator added, so a hex(1)
  // value round-trips unchanged.
  EXPECT_EQ(value("Unterminated")->data, Utf16Bytes(u"ab", false));
  EXPECT_EQ(value("Lines")->data, Utf16Bytes(u"one\r\ntwo"));
}

TEST(RegFile, WrittenAsRegeditWritesIt) {
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  Populate(registry);
  // The save is converted from UTF-16 to UTF-8 so that plain substring searches work. Fragments
  // are matched instead of the whole text, so the relative order of unrelated keys is not pinned
  // down.
  std::string text = Utf16FileText(registry.SaveRegText());
  // These fragments fix the format details. The header is followed by a blank line. Parent keys
  // such as HKLM\SOFTWARE appear as empty sections. The default value is written as @. DWORDs use
  // eight lowercase hex digits (As44's 100 is 00000064). Text types that cannot be quoted use
  // hex(n). Every line ends in CR LF.
  const char* expectedLines[] = {
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}]\r\n"
      "@=\"Tarvik ASIO\"\r\n\r\n",
      "@=\"C:\\\\Windows\\\\system32\\\\Movlink6.dll\"\r\n",
      "\"BufSize2\"=dword:00000005\r\n\"As44\"=dword:00000064\r\n",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Größe\\Звук]\r\n\"Ключ \\\"quoted\\\"\"=\"значение ♪ \\\\ end\"\r\n",
      "\"Liste\"=hex(7):65,00,69,00,6e,00,73,00,00,00,7a,00,77,00,65,00,69,00,00,00,64,\\\r\n"
      "  00,72,00,65,00,69,00,00,00,00,00\r\n",
      "\"Empty\"=hex:\r\n",
      "\"Expand\"=hex(2):25,00,",
      "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n",
      "\"Unterminated\"=hex(1):61,00,62,00\r\n",
      "\"Blob\"=hex:00,07,0e,15,",
  };
  for (const char* expected : expectedLines) EXPECT_NE(text.find(expected), std::string::npos) << expected;
  // Long hex data wraps within 80 columns with a trailing backslash.
  std::istringstream lines(text);
  // getline splits on LF only, so the CR is stripped before measuring. Hex lines and their
  // two-space-indented continuations must fit in 80 characters, as the wrapped Liste value shows.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("hex") != std::string::npos || line.starts_with("  ")) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

// The file is the sort a person writes by hand. It has a UTF-8 BOM, LF-only line ends, a comment
// line, an HKEY_CLASSES_ROOT section, a dword without leading zeros, and a continuation indented
// by three spaces. It also contains a key deletion and a value deletion.
TEST(RegFile, ReadsHandWrittenUtf8WithDeletionsAndContinuations) {
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  // These values exist beforehand so the [-...] key and the "gone"=- value have something to
  // remove.
  registry.WriteDword("HKLM\\SOFTWARE\\Old", "x", 1);
  registry.WriteDword("HKLM\\SOFTWARE\\Keep", "gone", 1);
  const std::string file =
      "\xEF\xBB\xBF"
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; settings of the unit\n"
      "[HKEY_CLASSES_ROOT\\CLSID\\{7E2F4A91-3B6D-4a5e-9C07-D4B1E8F2A063}\\Movident]\n"
      "@=\"C:\\\\Program Files\\\\Tarvik\"\n"
      "\"As48\"=dword:61\n"
      "\"Bytes\"=hex:01,02,\\\n"
      "   03,04\n"
      "\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
      "\"gone\"=-\n"
      "\"Größe\"=\"ß\"\n";
  // LoadRegText takes the bytes exactly as a file would hold them; the BOM selects UTF-8.
  sim::RegFileResult result = registry.LoadRegText(file);
  ASSERT_TRUE(result) << result.line << ": " << result.message;
  // An HKEY_CLASSES_ROOT section in the file lands under HKLM\SOFTWARE\Classes.
  const char* movident = "HKLM\\SOFTWARE\\Classes\\CLSID\\{7E2F4A91-3B6D-4a5e-9C07-D4B1E8F2A063}\\Movident";
  EXPECT_EQ(registry.ReadString(movident, ""), u"C:\\Program Files\\Tarvik");
  // dword data is hex, so "61" gives 0x61 and not 61 decimal.
  EXPECT_EQ(registry.ReadDword(movident, "As48"), 0x61u);
  // The trailing backslash joins "01,02," with the indented "03,04" into a single four-byte value.
  EXPECT_EQ(registry.ReadValue(movident, "Bytes")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_FALSE(registry.KeyExists("HKLM\\SOFTWARE\\Old"));
  EXPECT_FALSE(registry.ReadValue("HKLM\\SOFTWARE\\Keep", "gone"));
  // The value was written as "Größe" and is read as "größe", so value-name lookup ignores case
  // beyond ASCII.
  EXPECT_EQ(registry.ReadString("HKLM\\SOFTWARE\\Keep", "größe"), u"ß");
}

// The format before 5.00: one byte per character in the ANSI code page,
// and text-typed hex data in that code page too, which regedit widens.
TEST(RegFile, ReadsRegedit4InTheAnsiCodePage) {
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  // The REGEDIT4 header selects one-byte ANSI decoding in place of UTF-16 or UTF-8.
  const std::string file =
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Gr\xF6\xDF" "e]\r\n"
      "\"Caf\xE9\"=\"d\xE9j\xE0 vu\"\r\n"
      "\"BufSize2\"=dword:00000007\r\n"
      "\"Path\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,00\r\n"
      "\"List\"=hex(7):61,00,e9,00,00\r\n"
      "\"Blob\"=hex:e9,00\r\n";
  sim::RegFileResult result = registry.LoadRegText(file);
  ASSERT_TRUE(result) << result.line << ": " << result.message;
  const char* key = "HKLM\\SOFTWARE\\Größe";
  EXPECT_EQ(registry.ReadString(key, "Café"), u"déjà vu");
  EXPECT_EQ(registry.ReadDword(key, "BufSize2"), 7u);
  EXPECT_EQ(registry.ReadValue(key, "Path")->type, ULONG(REG_EXPAND_SZ));
  EXPECT_EQ(registry.ReadValue(key, "Path")->data, Utf16Bytes(u"%SystemRoot%"));
  EXPECT_EQ(registry.ReadValue(key, "List")->data, MultiString({u"a", u"é"}));
  EXPECT_EQ(registry.ReadValue(key, "Blob")->data, (std::vector<uint8_t>{0xE9, 0x00})) << "binary stays as it is";
}

TEST(RegFile, MalformedFileIsRefusedAtItsLineAndChangesNothing) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  struct {
    std::string text;
    int line;
  } cases[] = {
      {"", 1},
      {"REGEDIT5\r\n", 1},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:123456789\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:xyz\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v=\"x\"\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"unclosed\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"bad \\q escape\"\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=word:1\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex:01,02,\\\r\n  03,zz\r\n", 5},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex:01,,02\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex:01,\\\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex(q):01\r\n", 4},
      {header + "\"v\"=dword:1\r\n", 3},
      {header + "[HKEY_CURRENT_USER\\Software]\r\n", 3},
      {header + "[HKEY_LOCAL_MACHINE\\A\r\n", 3},
      {header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", 3},
      {header + "[-HKEY_LOCAL_MACHINE]\r\n", 3},
      {header + "[-HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:1\r\n", 4},
      {header + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"ok\"\r\n\r\n\"w\"=\"\xC3\x28\"\r\n", 6},  // bad UTF-8
  };
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  // The registry is not empty, so "changes nothing" is checked against real content.
  registry.WriteDword("HKLM\\SOFTWARE\\Before", "x", 1);
  const std::string before = registry.SaveRegText();
  for (const auto& c : cases) {
    sim::RegFileResult result = registry.LoadRegText(c.text);
    EXPECT_FALSE(result) << c.text;
    EXPECT_EQ(result.line, c.line) << c.text << " -> " << result.message;
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(registry.SaveRegText(), before) << c.text;
  }
  // UTF-16 that ends inside a character, on its second line.
  std::string odd = Utf16FileBytes(u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]") + "x";
  EXPECT_EQ(registry.LoadRegText(odd).line, 2);
  EXPECT_FALSE(registry.KeyExists("HKLM\\A"));
}

TEST(RegFile, RefusedFileLeavesAFreshMachineEmptyAndNamesTheLine) {
  TempDirectory dir;
  WriteFileBytes(dir.File("bad.reg"),
            Utf16FileBytes(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
                           u"\"ok\"=dword:00000001\r\n\"broken\"=dword:\r\n"));
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  sim::RegFileResult result = registry.LoadRegFile(dir.File("bad.reg"));
  EXPECT_FALSE(result);
  EXPECT_EQ(result.line, 5);
  EXPECT_NE(result.message.find("bad.reg:5:"), std::string::npos) << result.message;
  // Since the load applied nothing, HKLM has no subkeys at all, not even SOFTWARE. That also means
  // a fresh Machine starts with none.
  EXPECT_TRUE(registry.SubkeyNames("HKLM").empty());
  // Open failures are covered too: a missing file and a path that is a directory. Each message
  // must contain the matching strerror text.
  for (const auto& [path, reason] : {std::pair{dir.File("missing.reg"), ENOENT}, std::pair{dir.path(), EISDIR}}) {
    result = registry.LoadRegFile(path);
    EXPECT_FALSE(result) << path;
    EXPECT_NE(result.message.find(strerror(reason)), std::string::npos) << result.message;
  }
}

TEST(RegFile, VolatileKeysAreNotSaved) {
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  // SYSTEM is created first so that the native path \Registry\Machine\SYSTEM, which maps to HKLM,
  // can be opened.
  registry.CreateKey("HKLM\\SYSTEM");
  HANDLE system = nullptr, runtime = nullptr, below = nullptr;
  ASSERT_EQ(ZwOpen(u"\\Registry\\Machine\\SYSTEM", &system), STATUS_SUCCESS);
  // A volatile key lives only in memory. A non-volatile child under it is refused with
  // STATUS_CHILD_MUST_BE_VOLATILE.
  ASSERT_EQ(ZwCreate(u"Runtime", &runtime, system, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
  EXPECT_EQ(ZwCreate(u"Stored", &below, runtime), STATUS_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(ZwSetDword(runtime, u"x", 1), STATUS_SUCCESS);
  // The save runs while Runtime is still open and holds a value. It lists SYSTEM but neither the
  // volatile key nor anything in it.
  std::string text = Utf16FileText(registry.SaveRegText());
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SYSTEM]"), std::string::npos);
  EXPECT_EQ(text.find("Runtime"), std::string::npos);
  EXPECT_EQ(ZwClose(runtime), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(system), STATUS_SUCCESS);
}

TEST(RegFile, FailedSaveLeavesTheOldFileIntact) {
  TempDirectory dir;
  const std::string path = dir.File("hive.reg");
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  registry.WriteDword("HKLM\\SOFTWARE\\Tarvik", "BufSize2", 5);
  ASSERT_TRUE(registry.SaveRegFile(path));
  const std::string old = ReadFileBytes(path);
  // Changing the value to 7 means any save that did get through would differ from old.
  registry.WriteDword("HKLM\\SOFTWARE\\Tarvik", "BufSize2", 7);

  using Step = sim::Registry::SaveStep;
  // FailNextSave makes one step fail on the next save only. The steps are: create a temporary
  // file, write it, flush it, rename it over the target. Even a failure at Rename must leave the
  // old bytes in place and no temporary file in the directory.
  for (Step step : {Step::CreateTemporary, Step::Write, Step::Flush, Step::Rename}) {
    registry.FailNextSave(step);
    sim::RegFileResult result = registry.SaveRegFile(path);
    EXPECT_FALSE(result) << int(step);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(ReadFileBytes(path), old) << int(step);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"hive.reg"}) << "temporary file left behind";
  }
  // The injection is used up; the next save goes through.
  ASSERT_TRUE(registry.SaveRegFile(path));
  EXPECT_NE(ReadFileBytes(path), old);
}

TEST(RegFile, SaveIntoAnUnwritableDirectoryFailsWithoutTouchingIt) {
  TempDirectory dir;
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  registry.WriteDword("HKLM\\SOFTWARE\\Tarvik", "BufSize2", 5);
  // A save into a missing subdirectory fails for any user, so it runs before the root check.
  EXPECT_FALSE(registry.SaveRegFile(dir.File("no-such-dir/hive.reg")));
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string path = dir.File("hive.reg");
  ASSERT_TRUE(registry.SaveRegFile(path));
  const std::string old = ReadFileBytes(path);
  registry.WriteDword("HKLM\\SOFTWARE\\Tarvik", "BufSize2", 7);
  // With mode 0555 no file can be created in the directory, so the save fails while the earlier
  // file stays as it was. Root ignores mode bits, hence the skip above.
  chmod(dir.path().c_str(), 0555);
  EXPECT_FALSE(registry.SaveRegFile(path));
  // The mode is restored before reading the file and before TempDirectory cleans up.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(ReadFileBytes(path), old);
}

// What a run checks before it starts, so its save at the end cannot fail
// for want of a folder; the check leaves nothing behind.
TEST(RegFile, SavabilityIsCheckedWithTheReason) {
  TempDirectory dir;
  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  // A writable directory passes the check, and the empty Entries shows the check left nothing
  // behind.
  EXPECT_TRUE(registry.CheckRegFileSavable(dir.File("hive.reg")));
  EXPECT_TRUE(dir.Entries().empty());
  struct {
    std::string path;
    int reason;
  } cases[] = {
      {dir.File("no-such-dir/hive.reg"), ENOENT},
      {dir.path(), EISDIR},
  };
  for (const auto& c : cases) {
    sim::RegFileResult result = registry.CheckRegFileSavable(c.path);
    EXPECT_FALSE(result) << c.path;
    EXPECT_NE(result.message.find(strerror(c.reason)), std::string::npos) << result.message;
  }
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // The mode is restored straight after the call, ahead of any assertion that could end the test
  // early.
  chmod(dir.path().c_str(), 0555);
  sim::RegFileResult result = registry.CheckRegFileSavable(dir.File("hive.reg"));
  chmod(dir.path().c_str(), 0755);
  EXPECT_FALSE(result);
  EXPECT_NE(result.message.find(strerror(EACCES)), std::string::npos) << result.message;
}

}  // namespace
