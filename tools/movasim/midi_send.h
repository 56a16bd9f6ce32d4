// What `movasim midi send` and `midi receive` do on a unit's MIDI
// subdevice, the way an application uses it. Send writes MIDI bytes, lets
// the unit echo them (or play a script of packets instead), and collects
// the USB-MIDI packets the unit received and the bytes that came back on
// the input pin. Receive reads the input pin for a while and stamps each
// message with its time.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/rig/rig.h"
#include "sim/unit/midi_port.h"
#include "tools/movasim/units.h"

namespace movasim {

// One byte per text, in hex ("90", "0x3c"). Nullopt with a message naming
// the bad text.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::vector<std::string>& texts,
                                                  std::string* error);

// The latest time a script may name: the machine runs the whole script
// before it reads the echo, so a later one would hold the run for as long.
inline constexpr double kMaxScriptMilliseconds = 10 * 60 * 1000.0;

// Script lines: a time in milliseconds after the start (decimals allowed,
// at most kMaxScriptMilliseconds) and the four bytes of a packet in hex,
// separated by blanks; '#' starts a comment, blank lines are skipped.
// Nullopt with a message naming the line.
std::optional<std::vector<sim::unit::ScriptedMidiPacket>> ParseMidiScript(std::istream& in,
                                                                          std::string* error);

struct MidiExchange {
  unsigned unit = 0;  // its index
  std::vector<uint8_t> sent;
  std::vector<sim::unit::MidiPacket> wire;  // what the unit's bulk OUT endpoint took
  std::vector<uint8_t> received;            // what the input pin gave back
};

using MidiScript = std::optional<std::vector<sim::unit::ScriptedMidiPacket>>;

// Runs the exchange on `unit`'s MIDI subdevice, on the rig's thread; a
// failure status when the filter or its pins cannot be opened or the
// output stops moving (`failure` says which).
NTSTATUS ExchangeMidi(sim::rig::Rig& rig, const UnitFacts& unit, const std::vector<uint8_t>& bytes,
                      const MidiScript& script, MidiExchange* exchange, std::string* failure);

struct MidiArrival {
  uint64_t atMicroseconds = 0;  // after the input pin ran
  std::vector<uint8_t> bytes;   // one message
};

struct MidiReception {
  unsigned unit = 0;
  double seconds = 0;
  std::vector<MidiArrival> messages;
  std::string unfinished;  // bytes that made no whole message, described
};

// How often `midi receive` reads the input pin: the resolution of its times.
inline constexpr uint64_t kMidiReceivePoll = 1000;  // microseconds

// Reads `unit`'s MIDI input for `seconds` while the unit plays `script`
// (or stays quiet).
NTSTATUS ReceiveMidi(sim::rig::Rig& rig, const UnitFacts& unit, const MidiScript& script, double seconds,
                     MidiReception* reception, std::string* failure);
nlohmann::ordered_json MidiReceptionJson(const MidiReception& reception);
// One message a line, its time in seconds first, as a MIDI dump shows it.
std::string FormatMidiReceptionText(const MidiReception& reception);

// Upper-case hex, one space between bytes.
std::string HexString(const uint8_t* bytes, size_t count);

// {"unit": 0, "sent": "90 3C 64", "wire": ["09 90 3C 64"], "received": "90 3C 64"}
nlohmann::ordered_json MidiExchangeJson(const MidiExchange& exchange);
std::string FormatMidiExchangeText(const MidiExchange& exchange);

}  // namespace movasim
