// A MIDI byte stream cut into whole messages, as the driver's encoder reads
// it: running status, system exclusive up to F7, real-time bytes anywhere
// (each a message of its own). `midi send` refuses bytes that make no whole
// message, which the driver would hold back or drop without a word;
// `midi receive` prints what came in one message a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movasim {

class MidiMessageReader {
 public:
  // Takes one byte; returns the message it completes. A byte that belongs
  // to no message, or that cuts the open one short, sets problem() (the
  // reader goes on from the byte).
  std::optional<std::vector<uint8_t>> Take(uint8_t byte);
  // The message left open, described; empty when there is none.
  std::string Unfinished() const;
  const std::string& problem() const { return problem_; }

 private:
  void Begin(uint8_t status);

  std::vector<uint8_t> open_;  // the message being read (bytes as given)
  bool reading_ = false;       // open_ holds a message that wants more
  bool sysEx_ = false;
  uint8_t running_ = 0;        // the status later data bytes continue
  unsigned needed_ = 0;        // data bytes the open message still wants
  std::string problem_;
};

// Every byte in a whole message; otherwise a message naming the first
// bytes that are not.
std::string CheckWholeMidiMessages(const std::vector<uint8_t>& bytes);

}  // namespace movasim
