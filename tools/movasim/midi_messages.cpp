// MIDI messages in a byte stream (see midi_messages.h).

#include "tools/movasim/midi_messages.h"

#include "tools/movasim/midi_send.h"

namespace movasim {

namespace {

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;

// Data bytes after a status byte; nullopt for one that starts no message.
std::optional<unsigned> DataBytesAfter(uint8_t status) {
  if (status >= 0xC0 && status <= 0xDF) return 1;  // program change, channel pressure
  if (status < 0xF0) return 2;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF6:
      return 0;
    default:
      return std::nullopt;  // F4, F5 undefined; F7 handled by the caller
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) { return HexString(bytes.data(), bytes.size()); }
std::string Hex(uint8_t byte) { return HexString(&byte, 1); }

}  // namespace

// Running status is kept only for channel messages. A system common status clears it, so data
// bytes that follow it are reported as following no status byte.
void MidiMessageReader::Begin(uint8_t status) {
  open_.assign(1, status);
  reading_ = true;
  sysEx_ = status == kSysExStart;
  running_ = status < 0xF0 ? status : 0;
  needed_ = sysEx_ ? 0 : *DataBytesAfter(status);
}

// Returns each message as soon as it is complete. Real-time bytes (F8 and up) come back alone
// without disturbing an open message, even inside system exclusive. Only the first problem is
// kept.
std::optional<std::vector<uint8_t>> MidiMessageReader::Take(uint8_t byte) {
  if (byte >= 0xF8) return std::vector<uint8_t>{byte};
  auto note = [&](const std::string& text) {
    if (problem_.empty()) problem_ = text;
  };
  if (byte & 0x80) {
    if (sysEx_ && byte == kSysExEnd) {
      open_.push_back(byte);
      reading_ = sysEx_ = false;
      return std::move(open_);
    }
    // A status byte ends whatever message was open, and that message is noted as unfinished.
    if (reading_) note(Unfinished());
    reading_ = sysEx_ = false;
    if (byte == kSysExEnd) {
      note("F7 ends no system exclusive message");
      return std::nullopt;
    }
    if (!DataBytesAfter(byte) && byte != kSysExStart) {
      note(Hex(byte) + " is an undefined status byte");
      running_ = 0;
      return std::nullopt;
    }
    Begin(byte);
    // F6 has no data bytes, so it completes at once.
    if (!sysEx_ && needed_ == 0) {
      reading_ = false;
      return std::move(open_);
    }
    return std::nullopt;
  }
  if (sysEx_) {
    open_.push_back(byte);
    return std::nullopt;
  }
  if (!reading_) {
    if (running_ == 0) {
      note(Hex(byte) + " follows no status byte");
      return std::nullopt;
    }
    // Running status: the message goes on without its status byte.
    open_.clear();
    reading_ = true;
    needed_ = *DataBytesAfter(running_);
  }
  open_.push_back(byte);
  if (--needed_ > 0) return std::nullopt;
  reading_ = false;
  return std::move(open_);
}

std::string MidiMessageReader::Unfinished() const {
  if (!reading_) return {};
  if (sysEx_) return "the system exclusive message " + Hex(open_) + " has no F7";
  return "the message " + Hex(open_) + " is incomplete: " + std::to_string(needed_) + " more data byte" +
         (needed_ == 1 ? "" : "s") + " expected";
}

// The first problem found takes precedence over an unfinished trailing message. For example, 90 3C
// reports one more data byte expected. An empty result means the bytes are whole messages.
std::string CheckWholeMidiMessages(const std::vector<uint8_t>& bytes) {
  MidiMessageReader reader;
  for (uint8_t byte : bytes) reader.Take(byte);
  if (!reader.problem().empty()) return reader.problem();
  return reader.Unfinished();
}

}  // namespace movasim
