// The I/O manager service: the object namespace and IRP accounting.

#include "platform/sim/io_manager.h"

#include <algorithm>

#include "platform/kernel/irp_context.h"
#include "platform/sim/verifier.h"

namespace sim {

namespace {
// How many freed IRPs keep their storage; once the count exceeds it, the oldest is released.
constexpr size_t kQuarantineSize = 256;

// Only ASCII a to z are upcased; every other code unit is unchanged.
char16_t Upcase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::u16string Upcased(std::u16string text) {
  for (auto& c : text) c = Upcase(c);
  return text;
}

// Case-insensitive using Upcase; a prefix longer than the text never matches.
bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upcase(text[i]) != Upcase(prefix[i])) return false;
  return true;
}
}  // namespace

// Length is in bytes, so Length 10 yields 5 characters. A null string or buffer gives an empty
// result.
std::u16string FromUnicodeString(const UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

IoManager::IoManager(Machine& machine) : machine_(machine) {}

IoManager::~IoManager() {
  for (PIRP irp : quarantine_) ReleaseIrpStorage(machine_, irp);
}

void IoManager::Shutdown() {
  if (machine_.options().leakCheck) CheckNoIrps("at machine teardown");
}

std::u16string IoManager::Canonical(const std::u16string& path) {
  static const std::u16string kAliases[] = {u"\\DosDevices\\", u"\\??\\", u"\\GLOBAL??\\", u"\\\\.\\"};
  for (const auto& alias : kAliases)
    if (StartsWithNoCase(path, alias)) return u"\\GLOBAL??\\" + path.substr(alias.size());
  return path;
}

// Keys are canonical and upper-cased, so names collide and resolve without regard to case. A name
// that does not start with a backslash is rejected.
NTSTATUS IoManager::InsertDevice(const std::u16string& name, PDEVICE_OBJECT device) {
  std::u16string key = Upcased(Canonical(name));
  if (key.empty() || key[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::lock_guard<std::mutex> guard(namespaceLock_);
  if (namespace_.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  namespace_[key] = Entry{device, {}};
  return STATUS_SUCCESS;
}

void IoManager::RemoveDeviceName(const std::u16string& name) {
  std::lock_guard<std::mutex> guard(namespaceLock_);
  namespace_.erase(Upcased(Canonical(name)));
}

// A link is an entry with no device whose target is stored in canonical form with its case kept.
NTSTATUS IoManager::CreateLink(const std::u16string& link, const std::u16string& target) {
  std::u16string key = Upcased(Canonical(link));
  if (key.empty() || key[0] != u'\\' || target.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(namespaceLock_);
  if (namespace_.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  namespace_[key] = Entry{nullptr, Canonical(target)};
  return STATUS_SUCCESS;
}

NTSTATUS IoManager::DeleteLink(const std::u16string& link) {
  std::lock_guard<std::mutex> guard(namespaceLock_);
  auto it = namespace_.find(Upcased(Canonical(link)));
  // Entries that name a device are not links and report not found here.
  if (it == namespace_.end() || it->second.device != nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  namespace_.erase(it);
  return STATUS_SUCCESS;
}

// Finds the longest registered prefix of the path. A device entry returns that device and the rest
// of the path. A link entry replaces the prefix with the link's target and tries again, for up to
// 8 hops, after which the path is reported not found.
NTSTATUS IoManager::Resolve(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder) {
  std::u16string current = Canonical(path);
  std::lock_guard<std::mutex> guard(namespaceLock_);
  for (int hops = 0; hops < 8; ++hops) {
    // The longest registered prefix that ends at a path separator.
    std::u16string upper = Upcased(current);
    size_t end = upper.size();
    auto it = namespace_.end();
    while (end > 0) {
      it = namespace_.find(upper.substr(0, end));
      if (it != namespace_.end()) break;
      size_t separator = upper.rfind(u'\\', end - 1);
      // A separator at index 0 ends the search, so the bare root is never looked up.
      if (separator == std::u16string::npos || separator == 0) break;
      end = separator;
    }
    if (it == namespace_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Cut from the original-case string, so the remainder keeps the caller's case.
    std::u16string rest = current.substr(end);
    if (it->second.device != nullptr) {
      *device = it->second.device;
      *remainder = rest;
      return STATUS_SUCCESS;
    }
    current = it->second.target + rest;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

std::vector<std::u16string> IoManager::ListNamespace() const {
  std::lock_guard<std::mutex> guard(namespaceLock_);
  std::vector<std::u16string> names;
  for (const auto& [key, entry] : namespace_) {
    if (entry.device != nullptr && !InfoOf(entry.device).name.empty()) {
      names.push_back(InfoOf(entry.device).name);
    } else {
      // Links keep the case they were created with only in their key; show
      // them under the conventional \DosDevices prefix.
      std::u16string shown = key;
      if (StartsWithNoCase(shown, u"\\GLOBAL??\\")) shown = u"\\DosDevices\\" + shown.substr(10);
      names.push_back(shown);
    }
  }
  return names;
}

// Every tracking and every renewal takes a new, larger life number, which IsOwnedAt compares.
void IoManager::TrackIrp(PIRP irp) {
  std::lock_guard<std::mutex> guard(irpsLock_);
  irps_.insert(irp);
  static_cast<IrpContext*>(irp->PlatformContext)->life = ++lastLife_;
}

void IoManager::RenewIrp(PIRP irp) {
  std::lock_guard<std::mutex> guard(irpsLock_);
  static_cast<IrpContext*>(irp->PlatformContext)->life = ++lastLife_;
}

// Marks the context freed and quarantines it, so later misuse is still detected. Storage evicted
// past the limit is released outside the lock.
void IoManager::ForgetIrp(PIRP irp) {
  PIRP evicted = nullptr;
  {
    std::lock_guard<std::mutex> guard(irpsLock_);
    irps_.erase(irp);
    static_cast<IrpContext*>(irp->PlatformContext)->freed = true;
    quarantine_.push_back(irp);
    if (quarantine_.size() > kQuarantineSize) {
      evicted = quarantine_.front();
      quarantine_.erase(quarantine_.begin());
    }
  }
  if (evicted) ReleaseIrpStorage(machine_, evicted);
}

size_t IoManager::liveIrps() const {
  std::lock_guard<std::mutex> guard(irpsLock_);
  return irps_.size();
}

// True only while the IRP is tracked, carries the given life and has not risen above `location`.
bool IoManager::IsOwnedAt(PIRP irp, uint64_t life, CCHAR location) const {
  std::lock_guard<std::mutex> guard(irpsLock_);
  return irps_.count(irp) != 0 && static_cast<IrpContext*>(irp->PlatformContext)->life == life &&
         irp->CurrentLocation <= location;
}

// Reports the number of live IRPs and the allocation site of the first one in the set.
void IoManager::CheckNoIrps(const char* when) const {
  std::lock_guard<std::mutex> guard(irpsLock_);
  if (irps_.empty()) return;
  auto* context = static_cast<IrpContext*>((*irps_.begin())->PlatformContext);
  VerifierFail(rule::kIrpLeak, std::to_string(irps_.size()) + " IRPs left behind " + when +
                                   "; one was allocated at " + context->caller.file_name() + ":" +
                                   std::to_string(context->caller.line()));
}

// The shutdown list is guarded by the same lock as the namespace.
void IoManager::RegisterShutdown(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(namespaceLock_);
  shutdown_.push_back(device);
}

void IoManager::UnregisterShutdown(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(namespaceLock_);
  shutdown_.erase(std::remove(shutdown_.begin(), shutdown_.end(), device), shutdown_.end());
}

std::vector<PDEVICE_OBJECT> IoManager::shutdownDevices() const {
  std::lock_guard<std::mutex> guard(namespaceLock_);
  return shutdown_;
}

}  // namespace sim
