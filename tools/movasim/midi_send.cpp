/*
 * Carries out `midi send` and `midi receive` on a simulated unit. Both open a MidiSession, whose
 * filter and running input pin stay alive for the whole call, then start the unit's script or its
 * fallback behaviour through StartScript before any traffic flows. ExchangeMidi adds a render pin,
 * writes the bytes, and advances the rig in short steps until the output has drained and nothing
 * moves; it then gathers the packets the unit took since the write. ReceiveMidi advances the rig
 * one poll at a time and feeds each input byte to a MidiMessageReader, so each whole message is
 * stamped with the poll it completed in.
 */
#include "tools/movasim/midi_send.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/sim/ks_client.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "tools/movasim/midi_messages.h"
#include "tools/movasim/wave_devices.h"

namespace movasim {

namespace {

constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;
constexpr size_t kInputQueueBytes = 64 * 1024;
// Long enough for a transfer to go out and its echo to come back.
constexpr uint64_t kSettleStep = 5 * sim::kMillisecond;
// Steps in a row in which nothing moved before the exchange gives up.
constexpr int kMaxStillSteps = 400;

// Accepts one or two hex digits in either case, optionally after 0x or 0X. For example, "0x3c"
// becomes "3c", which is 3*16+12 = 60, or 0x3C. "100" and "" give nullopt, and so does a bare
// "0x": it is only two characters, so it is not stripped, and 'x' is no digit.
std::optional<uint8_t> ParseHexByte(const std::string& text) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits = digits.substr(2);
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
  }
  return uint8_t(value);
}

// Creates the pin in the MIDI data format with a queue of queueBytes, then sets it running.
// SetState is tried only when creation succeeded, and the first failing status is returned. If
// SetState fails, *pin still holds the created pin, which its unique_ptr frees.
NTSTATUS OpenRunningPin(sim::KsFilter& filter, ULONG pinId, size_t queueBytes,
                        std::unique_ptr<sim::KsMidiPin>* pin) {
  std::vector<uint8_t> format = sim::KsMidiFormat();
  NTSTATUS status = sim::KsMidiPin::Create(filter, pinId, format.data(), ULONG(format.size()), pin,
                                           sim::KsMidiPinOptions{queueBytes});
  if (NT_SUCCESS(status)) status = (*pin)->SetState(KSSTATE_RUN);
  return status;
}

// The unit's MIDI filter with its input pin running, so nothing that
// comes back is missed.
struct MidiSession {
  std::unique_ptr<sim::KsFilter> filter;
  // Declared after filter, so it is destroyed before the filter it was created on.
  std::unique_ptr<sim::KsMidiPin> in;

  NTSTATUS Open(sim::rig::Rig& rig, const UnitFacts& unit, std::string* failure) {
    const std::u16string name = sim::Utf8ToUtf16(unit.midiDevice);
    NTSTATUS status = sim::KsFilter::Open(rig.machine(), name, &filter, unit.functionalDevice);
    if (!NT_SUCCESS(status)) {
      *failure = "unit " + std::to_string(unit.index) + ": the MIDI device " + unit.midiDevice +
                 " cannot be opened (" + NtStatusText(status) + ")";
      return status;
    }
    status = OpenRunningPin(*filter, kCapturePin, kInputQueueBytes, &in);
    if (!NT_SUCCESS(status)) *failure = "the MIDI input pin cannot be run (" + NtStatusText(status) + ")";
    return status;
  }
};

// Starts the script, or else `otherwise`; returns the time of its last packet.
uint64_t StartScript(sim::unit::TarvikUnit& unit, const MidiScript& script, void (sim::unit::TarvikUnit::*otherwise)()) {
  // With no script, the unit gets the fallback setting instead (echo for send, quiet for receive)
  // and 0 is returned, which tells ExchangeMidi there is no script time to wait out.
  if (!script) {
    (unit.*otherwise)();
    return 0;
  }
  unit.PlayMidiScript(*script);
  uint64_t end = 0;
  // Takes the latest packet time rather than the last in order, since lines need not be sorted:
  // times 500, 2000, 1000 give 2000. An empty script, or one whose times are all 0, also yields 0.
  for (const auto& packet : *script) end = std::max(end, packet.atMicroseconds);
  return end;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::vector<std::string>& texts,
                                                  std::string* error) {
  // Stops at the first bad text, so error names only that one; when error is null, nothing is
  // written.
  std::vector<uint8_t> bytes;
  for (const std::string& text : texts) {
    std::optional<uint8_t> byte = ParseHexByte(text);
    if (!byte) {
      if (error) *error = "\"" + text + "\" is not a byte in hex (00 to FF)";
      return std::nullopt;
    }
    bytes.push_back(*byte);
  }
  return bytes;
}

std::optional<std::vector<sim::unit::ScriptedMidiPacket>> ParseMidiScript(std::istream& in,
                                                                          std::string* error) {
  std::vector<sim::unit::ScriptedMidiPacket> script;
  std::string line;
  // number counts every line read, including blank and comment lines, so error messages name the
  // line as it appears in the input.
  for (int number = 1; std::getline(in, line); ++number) {
    // Everything from the first '#' on is dropped before splitting, so "10 90 3C 64 00 # note"
    // keeps its five fields.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string time;
    if (!(fields >> time)) continue;
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    // used stays 0 for text stod cannot read at all, so that text fails the check below the same
    // way partial text does: "12ms" reads 12 with used = 2 of 4.
    size_t used = 0;
    double ms = -1;
    bool tooLarge = false;
    try {
      ms = std::stod(time, &used);
    } catch (const std::out_of_range&) {
      tooLarge = true;  // beyond a double: 1e400
    } catch (const std::exception&) {
      used = 0;
    }
    // A number too large for a double skips this check so it gets the range message instead of the
    // syntax one; negative times, inf and nan are rejected here.
    if (!tooLarge && (used != time.size() || !std::isfinite(ms) || ms < 0))
      return fail("\"" + time + "\" is not a time in milliseconds");
    if (tooLarge || ms > kMaxScriptMilliseconds)
      return fail("\"" + time + "\" is out of range: a script lasts at most " +
                  std::to_string(int64_t(kMaxScriptMilliseconds)) + " ms");
    std::vector<std::string> texts;
    for (std::string text; fields >> text;) texts.push_back(text);
    if (texts.size() != 4) return fail("a packet is four bytes, found " + std::to_string(texts.size()));
    std::string byteError;
    std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(texts, &byteError);
    if (!bytes) return fail(byteError);
    sim::unit::ScriptedMidiPacket packet;
    // Milliseconds become rounded microseconds: 12.5 gives 12500, and 0.0004 gives 0.
    packet.atMicroseconds = uint64_t(std::llround(ms * 1000.0));
    std::copy(bytes->begin(), bytes->end(), packet.packet.begin());
    script.push_back(packet);
  }
  return script;
}

NTSTATUS ExchangeMidi(sim::rig::Rig& rig, const UnitFacts& unit, const std::vector<uint8_t>& bytes,
                      const MidiScript& script, MidiExchange* exchange, std::string* failure) {
  *exchange = MidiExchange{};
  exchange->unit = unit.index;
  exchange->sent = bytes;
  MidiSession session;
  NTSTATUS status = session.Open(rig, unit, failure);
  if (!NT_SUCCESS(status)) return status;
  std::unique_ptr<sim::KsMidiPin> out;
  // The output queue is at least as large as the data, and never under 4096 bytes, so the whole
  // write can be queued at once.
  status = OpenRunningPin(*session.filter, kRenderPin, std::max<size_t>(bytes.size(), 4096), &out);
  if (!NT_SUCCESS(status)) {
    *failure = "the MIDI output pin cannot be run (" + NtStatusText(status) + ")";
    return status;
  }

  sim::unit::TarvikUnit& device = rig.units()[unit.index]->unit();
  const uint64_t scriptEnd = StartScript(device, script, &sim::unit::TarvikUnit::SetMidiEcho);
  // Packets the unit already held are counted here, so only those received from this write on go
  // into exchange->wire.
  const size_t before = device.ReceivedMidi().size();
  out->Write(bytes);
  // The settle loop starts only after the script's last packet time has passed on the rig.
  if (scriptEnd) rig.RunFor(scriptEnd * 10);  // microseconds to 100-ns units

  // Until the output has gone and nothing more arrives.
  size_t wire = before;
  // Each step runs the rig 5 ms and counts as moved when the input pin gave bytes, the unit's
  // received count changed, or the output queue changed across the step. The loop ends on the
  // first still step with an empty output queue, though never at step 0, so at least two steps
  // run. Otherwise it gives up after kMaxStillSteps still steps in a row, which is 400 × 5 ms = 2
  // s of unchanged rig time.
  for (int step = 0, still = 0; still < kMaxStillSteps; ++step) {
    // Sampled before the step, so a change during the step counts as movement.
    const size_t queued = out->queuedBytes();
    rig.RunFor(kSettleStep);
    std::vector<uint8_t> got = session.in->Read();
    exchange->received.insert(exchange->received.end(), got.begin(), got.end());
    const size_t now = device.ReceivedMidi().size();
    const bool moved = !got.empty() || now != wire || out->queuedBytes() != queued;
    wire = now;
    if (!moved && out->queuedBytes() == 0 && step > 0) break;
    still = moved ? 0 : still + 1;
  }
  // Copied once after the loop, so packets from every step, not only the last, are collected
  // starting at index before.
  auto received = device.ReceivedMidi();
  for (size_t i = before; i < received.size(); ++i) exchange->wire.push_back(received[i].packet);
  // Bytes still queued mean the loop gave up with the output stuck; whatever was collected stays
  // in exchange.
  if (out->queuedBytes() != 0) {
    *failure = "the MIDI output stopped with " + std::to_string(out->queuedBytes()) + " of " +
               std::to_string(bytes.size()) + " bytes not taken";
    return STATUS_IO_TIMEOUT;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReceiveMidi(sim::rig::Rig& rig, const UnitFacts& unit, const MidiScript& script, double seconds,
                     MidiReception* reception, std::string* failure) {
  *reception = MidiReception{};
  reception->unit = unit.index;
  reception->seconds = seconds;
  MidiSession session;
  const NTSTATUS status = session.Open(rig, unit, failure);
  if (!NT_SUCCESS(status)) return status;
  StartScript(rig.units()[unit.index]->unit(), script, &sim::unit::TarvikUnit::SetMidiQuiet);
  MidiMessageReader reader;
  // Only whole polls run. For example, 0.0025 s gives end = 2500 µs and polls at 1000 and 2000, so
  // the last 500 µs are never read, and a duration under 1 ms reads nothing.
  const uint64_t end = uint64_t(std::llround(seconds * 1e6));
  for (uint64_t at = kMidiReceivePoll; at <= end; at += kMidiReceivePoll) {
    rig.RunFor(kMidiReceivePoll * 10);  // microseconds to 100-ns units
    // Each message is stamped with the time of the poll in which its last byte was read, so times
    // are rounded up to a multiple of kMidiReceivePoll.
    for (uint8_t byte : session.in->Read())
      if (std::optional<std::vector<uint8_t>> message = reader.Take(byte))
        reception->messages.push_back({at, std::move(*message)});
  }
  // A problem the reader met is reported ahead of any message left open at the end.
  reception->unfinished = reader.problem().empty() ? reader.Unfinished() : reader.problem();
  return STATUS_SUCCESS;
}

nlohmann::ordered_json MidiReceptionJson(const MidiReception& reception) {
  nlohmann::ordered_json json;
  json["unit"] = reception.unit;
  json["seconds"] = reception.seconds;
  json["messages"] = nlohmann::ordered_json::array();
  // Times go out in milliseconds here, but in seconds in FormatMidiReceptionText.
  for (const MidiArrival& arrival : reception.messages)
    json["messages"].push_back({{"time_ms", double(arrival.atMicroseconds) / 1000.0},
                                {"bytes", HexString(arrival.bytes.data(), arrival.bytes.size())}});
  // The "unfinished" key appears only when the reader left something.
  if (!reception.unfinished.empty()) json["unfinished"] = reception.unfinished;
  return json;
}

std::string FormatMidiReceptionText(const MidiReception& reception) {
  std::string text;
  char time[32];
  for (const MidiArrival& arrival : reception.messages) {
    // Dividing microseconds by 1e6 and printing %9.3f shows seconds to the millisecond, matching
    // the poll resolution: 1500000 µs prints as "    1.500".
    std::snprintf(time, sizeof time, "%9.3f  ", double(arrival.atMicroseconds) / 1e6);
    text += time + HexString(arrival.bytes.data(), arrival.bytes.size()) + "\n";
  }
  if (!reception.unfinished.empty()) text += "unfinished: " + reception.unfinished + "\n";
  return text;
}

std::string HexString(const uint8_t* bytes, size_t count) {
  std::string text;
  // Four chars fit the widest piece: a space, two digits and the terminator. For example, {0x90,
  // 0x3C} becomes "90 3C".
  char piece[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(piece, sizeof(piece), i ? " %02X" : "%02X", bytes[i]);
    text += piece;
  }
  return text;
}

nlohmann::ordered_json MidiExchangeJson(const MidiExchange& exchange) {
  nlohmann::ordered_json json;
  json["unit"] = exchange.unit;
  json["sent"] = HexString(exchange.sent.data(), exchange.sent.size());
  json["wire"] = nlohmann::ordered_json::array();
  // Each packet is its own string, so the JSON keeps the packet boundaries that "sent" and
  // "received" do not.
  for (const auto& packet : exchange.wire) json["wire"].push_back(HexString(packet.data(), packet.size()));
  json["received"] = HexString(exchange.received.data(), exchange.received.size());
  return json;
}

std::string FormatMidiExchangeText(const MidiExchange& exchange) {
  std::string text = "unit:     " + std::to_string(exchange.unit) + "\n";
  text += "sent:     " + HexString(exchange.sent.data(), exchange.sent.size()) + "\n";
  if (exchange.wire.empty()) text += "wire:     (nothing)\n";
  // Later packets are indented by the width of the "wire:     " label, so they line up under the
  // first.
  for (size_t i = 0; i < exchange.wire.size(); ++i) {
    text += (i ? "          " : "wire:     ") +
            HexString(exchange.wire[i].data(), exchange.wire[i].size()) + "\n";
  }
  text += "received: " + HexString(exchange.received.data(), exchange.received.size()) + "\n";
  return text;
}

}  // namespace movasim
