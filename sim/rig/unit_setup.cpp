// The --unit parser (see unit_setup.h).

#include "sim/rig/unit_setup.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace sim::rig {

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// "0x1ff" or "511", whole, within `limit`.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t limit) {
  // "0x" counts as a prefix only when digits follow it, so "0x" alone is parsed in base 10 and
  // fails at the 'x'. For example, "0x1ff" becomes 511 in base 16.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing characters, a sign (which from_chars rejects for unsigned values) and values over the
  // limit all fail. With limit 0x1ff, "0x200" (512) is rejected.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit)
    return std::nullopt;
  return value;
}

std::optional<double> ParsePpm(std::string_view text) {
  // from_chars accepts '-' but not '+', so a single leading '+' is stripped: "+50" gives 50, while
  // "++5" still fails.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0.0;
  // from_chars also parses "inf" and "nan"; the isfinite check below rejects them.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      std::fabs(value) > kMaxCrystalPpm)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<UnitSetup> ParseUnitSetup(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& message) -> std::optional<UnitSetup> {
    if (error) *error = "unit " + Quoted(text) + ": " + message;
    return std::nullopt;
  };
  UnitSetup setup;
  std::vector<std::string_view> parts;
  // Every colon starts a new part, so "hs::ppm=5" and a trailing colon both give an empty part.
  // Empty input still yields one empty part, which makes parts[0] safe to read.
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts[0] == "hs") {
    setup.fullSpeed = false;
  } else if (parts[0] == "fs") {
    setup.fullSpeed = true;
  } else {
    return fail("unknown speed " + Quoted(parts[0]) + " (hs or fs)");
  }
  // Keys are checked for repeats before they are recognised, so an unknown key given twice reports
  // "given twice".
  std::vector<std::string_view> seen;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) return fail("empty modifier");
    size_t equals = part.find('=');
    std::string_view key = part.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    for (std::string_view earlier : seen)
      if (earlier == key) return fail(Quoted(key) + " given twice");
    seen.push_back(key);
    // hasValue tells "rates" (no value, malformed) apart from "rates=" (an empty value, which
    // ParseNumber rejects).
    bool hasValue = equals != std::string_view::npos;
    auto malformed = [&](const std::string& expected) { return fail("malformed " + Quoted(part) + " (" + expected + ")"); };
    if (key == "no-config") {
      if (hasValue) return malformed("no-config takes no value");
      setup.refuseConfiguration = true;
    } else if (key == "rates") {
      auto mask = hasValue ? ParseNumber(value, 0x1FF) : std::nullopt;
      if (!mask) return malformed("a rate mask of at most 0x1ff");
      setup.rateMask = static_cast<uint16_t>(*mask);
    } else if (key == "bcd") {
      auto bcd = hasValue ? ParseNumber(value, 0xFFFF) : std::nullopt;
      if (!bcd) return malformed("a 16-bit device release number");
      setup.bcdDevice = static_cast<uint16_t>(*bcd);
    } else if (key == "controller") {
      // With kMaxControllers at 8, the index must be 0 to 7.
      auto index = hasValue ? ParseNumber(value, kMaxControllers - 1) : std::nullopt;
      if (!index) return malformed("a controller index from 0 to " + std::to_string(kMaxControllers - 1));
      setup.controller = *index;
    } else if (key == "ppm") {
      auto ppm = hasValue ? ParsePpm(value) : std::nullopt;
      if (!ppm) return malformed("a crystal error within +-1000 ppm");
      setup.ppm = *ppm;
    } else {
      return fail("unknown modifier " + Quoted(part));
    }
  }
  return setup;
}

}  // namespace sim::rig
