/*
 * Writes URB traffic to a pcap file in the usbmon mmapped format. Open truncates the file and
 * writes the pcap file header. Each Write builds one whole record in buffer_ (pcap record header,
 * 64-byte usbmon header, iso descriptors, payload) and hands it to a single WriteWhole call. Every
 * member is read and written under lock_. A record that fails to write truncates the file back to
 * size_ and ends the capture. WriteWhole and FinishWritesForExit share two process-wide atomics,
 * so a SIGINT handler can stop new records and wait for those already in flight.
 */
#include "platform/usb/usbmon_capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/sim/machine.h"

namespace sim::usb {
namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr uint32_t kSnapLength = 0x00200000;

#pragma pack(push, 1)
struct PcapFileHeader {
  uint32_t magic;
  uint16_t versionMajor;
  uint16_t versionMinor;
  int32_t thisZone;
  uint32_t sigFigs;
  uint32_t snapLength;
  uint32_t linkType;
};

struct PcapRecordHeader {
  uint32_t seconds;
  uint32_t microseconds;
  uint32_t capturedLength;
  uint32_t originalLength;
};

// The usbmon binary header as the kernel's mmap interface lays it out.
struct UsbmonHeader {
  uint64_t id;
  uint8_t type;
  uint8_t transferType;
  uint8_t endpoint;
  uint8_t device;
  uint16_t bus;
  char setupFlag;  // 0: the setup bytes are present
  char dataFlag;   // 0: data follows
  int64_t seconds;
  int32_t microseconds;
  int32_t status;
  uint32_t length;
  uint32_t capturedLength;
  // These eight bytes hold the setup packet for a control submission, or the error and descriptor
  // counts for an isochronous record. Write fills one of the two, or neither.
  union {
    uint8_t setup[8];
    struct {
      int32_t errorCount;
      int32_t descriptors;
    } iso;
  } s;
  int32_t interval;
  int32_t startFrame;
  uint32_t transferFlags;
  uint32_t descriptorCount;
};

struct UsbmonIsoDescriptor {
  int32_t status;
  uint32_t offset;
  uint32_t length;
  uint32_t padding;
};
#pragma pack(pop)

// Packing and these checks keep padding out, so the structs match the kernel's layout byte for
// byte.
static_assert(sizeof(UsbmonHeader) == 64);
static_assert(sizeof(UsbmonIsoDescriptor) == 16);

// Appends the raw bytes of value in host byte order. pcap readers tell the file's byte order from
// the magic number.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Records being written anywhere in the process, and whether it is ending.
// Lock-free, so the SIGINT handler may use them.
std::atomic<int> g_writers{0};
std::atomic<bool> g_exiting{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// All of `bytes` or false with errno set.
bool WriteAll(int file, const uint8_t* bytes, size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(file, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One whole write that the process's end cannot cut in two: SIGINT waits
// on this thread, and FinishWritesForExit waits for it on any other.
// True when written or when the process is ending (nothing written then).
bool WriteWhole(int file, const uint8_t* bytes, size_t size) {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // SIGINT is blocked before this thread counts itself as a writer. A handler on this thread
  // therefore never waits on its own write.
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  g_writers.fetch_add(1);
  // Once the process is ending, nothing is written and true is returned, so the caller neither
  // truncates nor closes the file.
  const bool written = g_exiting.load() || WriteAll(file, bytes, size);
  g_writers.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

// The flag is set before the wait. A writer that counts itself later sees the flag and skips its
// write, and a writer that counted itself earlier is waited for.
void UsbmonCapture::FinishWritesForExit() {
  g_exiting.store(true);
  while (g_writers.load() != 0) {
  }
}

UsbmonCapture::~UsbmonCapture() { Close(); }

bool UsbmonCapture::Open(const std::string& path, uint64_t origin, std::string* error) {
  std::lock_guard guard(lock_);
  // Reopening closes any earlier file and restarts ids at 1.
  if (file_ >= 0) ::close(file_);
  lastId_ = 0;
  origin_ = origin;
  file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const PcapFileHeader header{kPcapMagic, 2, 4, 0, 0, kSnapLength, kLinkTypeUsbLinuxMmapped};
  // If either the open or the header write fails, the reason comes from errno and the capture
  // stays inactive.
  if (file_ < 0 || !WriteWhole(file_, reinterpret_cast<const uint8_t*>(&header), sizeof header)) {
    if (error) *error = std::strerror(errno);
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    return false;
  }
  size_ = sizeof header;
  return true;
}

void UsbmonCapture::Close() {
  std::lock_guard guard(lock_);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

bool UsbmonCapture::active() const {
  std::lock_guard guard(lock_);
  return file_ >= 0;
}

uint64_t UsbmonCapture::NextId() {
  std::lock_guard guard(lock_);
  return ++lastId_;
}

void UsbmonCapture::Write(const CaptureRecord& record) {
  std::lock_guard guard(lock_);
  if (file_ < 0) return;

  // Converts 100-ns interrupt time to microseconds and adds the wall-clock origin. A total of
  // 7,500,000 µs splits below into 7 seconds and 500,000 microseconds.
  const uint64_t microseconds = origin_ + record.time / kMicrosecond;
  UsbmonHeader header{};
  header.id = record.id;
  header.type = record.completion ? 'C' : 'S';
  header.transferType = static_cast<uint8_t>(record.transfer);
  header.endpoint = record.endpoint;
  header.device = record.device;
  header.bus = record.bus;
  header.setupFlag = record.setup != nullptr ? 0 : '-';
  const bool in = (record.endpoint & 0x80) != 0;
  // The data flag is 0 when payload follows. Otherwise it is '<' for an IN endpoint or '>' for an
  // OUT one.
  header.dataFlag = !record.data.empty() ? 0 : (in ? '<' : '>');
  header.seconds = static_cast<int64_t>(microseconds / 1'000'000);
  header.microseconds = static_cast<int32_t>(microseconds % 1'000'000);
  header.status = record.status;
  header.length = record.length;
  header.capturedLength = static_cast<uint32_t>(record.data.size());
  // Setup bytes take precedence. An isochronous record never carries them.
  if (record.setup != nullptr) {
    std::memcpy(header.s.setup, record.setup, 8);
  } else if (record.transfer == CaptureTransfer::Isochronous) {
    header.s.iso.errorCount = static_cast<int32_t>(record.errorCount);
    header.s.iso.descriptors = static_cast<int32_t>(record.packets.size());
  }
  header.interval = record.interval;
  header.startFrame = record.startFrame;
  header.descriptorCount = static_cast<uint32_t>(record.packets.size());

  // Counts header, descriptors and payload. Captured and original lengths are equal, so readers
  // see no truncated record.
  const auto length = static_cast<uint32_t>(sizeof header + record.packets.size() * sizeof(UsbmonIsoDescriptor) +
                                            record.data.size());
  buffer_.clear();
  Append(buffer_, PcapRecordHeader{static_cast<uint32_t>(header.seconds),
                                   static_cast<uint32_t>(header.microseconds), length, length});
  Append(buffer_, header);
  for (const auto& packet : record.packets)
    Append(buffer_, UsbmonIsoDescriptor{packet.status, packet.offset, packet.length, 0});
  buffer_.insert(buffer_.end(), record.data.begin(), record.data.end());

  // A record that does not fit (a full disk) ends the capture: what is in
  // the file stays readable.
  if (!WriteWhole(file_, buffer_.data(), buffer_.size())) {
    (void)::ftruncate(file_, static_cast<off_t>(size_));
    ::close(file_);
    file_ = -1;
    return;
  }
  // size_ advances only after a full write, so it always marks the end of the last whole record.
  size_ += buffer_.size();
}

}  // namespace sim::usb
