// The program's string tables: every text in each of the eight languages,
// with the same printf conversions as the English one, so no language
// falls back to English or formats a number wrongly.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/sim/desktop.h"
#include "platform/sim/resource_script.h"

namespace {

std::vector<std::string> Conversions(const std::u16string& text) {
  const std::string utf8 = sim::ui::Utf8(text);
  // A conversion: '%', flags and width ('-' and digits), one lowercase letter.
  // Scanned by hand: <regex> trips GCC 12's maybe-uninitialized warning in
  // the sanitizer builds.
  std::vector<std::string> found;
  for (size_t start = utf8.find('%'); start != std::string::npos; start = utf8.find('%', start + 1)) {
    size_t end = start + 1;
    while (end < utf8.size() && (utf8[end] == '-' || (utf8[end] >= '0' && utf8[end] <= '9'))) ++end;
    if (end < utf8.size() && utf8[end] >= 'a' && utf8[end] <= 'z') {
      found.push_back(utf8.substr(start, end - start + 1));
      start = end;
    }
  }
  return found;
}

TEST(StringTables, EveryLanguageHasEveryTextWithItsConversions) {
  sim::ui::ParseResult parsed = sim::ui::LoadResourceScript(MOVAPANL_RC);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const LANGID english = 0x409;
  const LANGID others[] = {0x411 /* ja */, 0x407 /* de */, 0xC0A /* es */, 0x40C /* fr */,
                           0x410 /* it */, 0x413 /* nl */, 0x416 /* pt */};
  std::set<UINT> ids;
  for (const sim::ui::StringResource& s : parsed.script.strings)
    if (s.language == english) ids.insert(s.id);
  ASSERT_GE(ids.size(), 28u);
  for (LANGID language : others) {
    for (UINT id : ids) {
      const sim::ui::StringResource* text = parsed.script.FindString(id, language);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->language, language) << "string " << id << " missing in " << std::hex << language;
      EXPECT_EQ(Conversions(text->text), Conversions(parsed.script.FindString(id, english)->text))
          << "string " << id << " in " << std::hex << language;
    }
  }
}

}  // namespace
