// The operating system's records of a disk and its volume, by OS family:
//
// NT family, below HKLM\SYSTEM\CurrentControlSet:
//   Enum\<USBSTOR|SCSI>\Disk&Ven_<v>&Prod_<p>&Rev_<r>\<instance>  the disk,
//     with ParentIdPrefix for its volume and a volatile Control subkey while
//     it is present;
//   Enum\STORAGE\RemovableMedia\<prefix>&RM  the volume, likewise;
//   Control\Class\{disk class}\000n and {volume class}\000n;
//   HKLM\SYSTEM\MountedDevices "\DosDevices\X:" and "\??\Volume{...}", whose
//     data (UTF-16) name the volume's device and its ParentIdPrefix; they
//     stay after the device goes, so the volume gets its letter back.
// Windows 95, 98 and Me, below HKLM:
//   Enum\SCSI\<vendor 8><product 16><revision 1>\<instance>  the disk, blanks
//     as '_', with CurrentDriveLetterAssignment while it is present;
//   System\CurrentControlSet\Services\Class\DiskDrive\000n.
// The fields of the device names keep the INQUIRY data's characters with
// blanks (and characters no name may hold) turned into '_'; the NT family
// drops a field's trailing blanks first.
#include <cstdio>
#include <cstring>

#include "platform/storage/disk.h"
#include "win32/device_inventory.h"
#include "win32/registry.h"

namespace storage {

namespace {

namespace reg = win32::registry;

constexpr const char* kDiskClassGuid = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kVolumeClassGuid = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr const char* kVolumeInterfaceGuid = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

bool ntFamily() { return machine::isNtFamily(machine::Machine::current().os()); }

// Drops NULs as well as blanks; stringValue relies on this to lose the terminator that setString
// stores.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Sets an exact width, so a longer text is cut: the revision "1.00" padded to 1 becomes "1".
std::string padded(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// Replaces one character with one, so padded fields keep their width. A backslash left in a field
// would split the registry path, and a comma would split the ID list that publish9x writes.
std::string nameChars(std::string s) {
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ',' || c == '\\') c = '_';
  }
  return s;
}

// A stable number for a name, as the platform derives its instance prefixes.
std::string hashOf(const std::string& text) {
  // An FNV-1a hash over the upper-case text, so names that differ only in case give the same
  // number. The multiplication is meant to wrap at 32 bits.
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
    h *= 16777619u;
  }
  char b[16];
  // Gives one to eight hex digits without leading zeros; a user that needs a fixed width has to
  // pad.
  std::snprintf(b, sizeof b, "%x", h);
  return b;
}

std::shared_ptr<reg::Key> hklm() { return reg::tree().root(reg::Root::LocalMachine); }

std::shared_ptr<reg::Key> makeKey(const std::string& path, bool isVolatile = false) {
  return reg::tree().create(hklm(), path, isVolatile);
}

void setString(reg::Key& key, const std::string& name, const std::string& text) {
  std::vector<BYTE> data(text.begin(), text.end());
  data.push_back(0);
  key.setValue(name, REG_SZ, data);
}

// Each string ends in a NUL and one more closes the list: "A" and "BC" take six bytes.
void setMulti(reg::Key& key, const std::string& name, const std::vector<std::string>& list) {
  std::vector<BYTE> data;
  for (auto& s : list) {
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
  }
  data.push_back(0);
  key.setValue(name, REG_MULTI_SZ, data);
}

// A missing value and an empty one both come back as an empty string.
std::string stringValue(const reg::Key& key, const std::string& name) {
  const reg::Value* v = key.value(name);
  if (!v) return {};
  return trimmed(std::string(v->data.begin(), v->data.end()));
}

// The class instance a device's Driver value names: kept when the device
// was seen before, else the first free number from 0001 (0000 belongs to
// the system's own device of the class).
std::string driverKey(reg::Key& instance, const std::string& classPath, const std::string& className,
                      const std::string& description) {
  std::string driver = stringValue(instance, "Driver");
  if (driver.empty()) {
    auto classKey = makeKey(classPath);
    for (unsigned n = 1; n < 10000; ++n) {
      char number[8];
      std::snprintf(number, sizeof number, "%04u", n);
      // A number is taken once its class subkey exists. The subkey is created below, which makes
      // the next new device move on to the following number.
      if (classKey->subkey(number)) continue;
      driver = className + "\\" + number;
      break;
    }
    setString(instance, "Driver", driver);
  }
  auto slash = driver.find('\\');
  // Only the part after the backslash names the subkey: "DiskDrive\0001" leads to 0001 below the
  // class path. This also runs for a kept number, so the class instance is there again if it was
  // removed.
  auto classInstance = makeKey(classPath + "\\" + driver.substr(slash + 1));
  setString(*classInstance, "DriverDesc", description);
  return driver;
}

// Puts a zero byte after each character, which is right for ASCII only; the texts passed in are
// constants and hex digits. No terminator is added.
std::vector<BYTE> utf16(const std::string& text) {
  std::vector<BYTE> data;
  for (char c : text) {
    data.push_back(static_cast<BYTE>(c));
    data.push_back(0);
  }
  return data;
}

struct NtNames {
  std::string diskPath;     // below Enum
  std::string prefix;       // the disk's ParentIdPrefix
  std::string volumePath;
  std::vector<BYTE> mountedData;
  std::string volumeGuid;
};

// Derives all names from the INQUIRY strings, the bus, the port instance and the address, with
// nothing random or counted. publishNt stores the mounted data and rememberedLetter compares
// against it on a later attach, so a change to any step here makes remembered letters stop
// matching.
NtNames ntNames(const Disk& d) {
  const InquiryIdentity& q = d.inquiry();
  const ScsiTarget& t = *d.target();
  ScsiAddress a = t.address();
  NtNames n;
  std::string enumerator = t.bus() == BusKind::Usb ? "USBSTOR" : "SCSI";
  std::string device = "Disk&Ven_" + nameChars(trimmed(q.vendor)) + "&Prod_" + nameChars(trimmed(q.product)) +
                       "&Rev_" + nameChars(trimmed(q.revision));
  // On USB only the LUN follows the hash. On SCSI path, target and LUN are joined without a
  // separator: path 0, target 3, LUN 0 ends in "030".
  std::string instance = t.bus() == BusKind::Usb
                             ? "7&" + hashOf(t.portInstance()) + "&0&" + std::to_string(a.lun)
                             : "4&" + hashOf(t.portInstance()) + "&0&" + std::to_string(a.pathId) +
                                   std::to_string(a.targetId) + std::to_string(a.lun);
  n.diskPath = enumerator + "\\" + device + "\\" + instance;
  // The names build on each other: the disk's path is hashed into the prefix, the prefix names the
  // volume, and the volume's path is hashed into its GUID.
  n.prefix = "8&" + hashOf(n.diskPath) + "&0";
  n.volumePath = "STORAGE\\RemovableMedia\\" + n.prefix + "&RM";
  // The same device as volumePath, but in the form of a device link, with '#' where the registry
  // path has a backslash.
  n.mountedData = utf16("\\??\\STORAGE#RemovableMedia#" + n.prefix + "&RM#" + kVolumeInterfaceGuid);
  std::string h = hashOf(n.volumePath);
  // The first group of a GUID has eight digits, so "1a2b3c" becomes "001a2b3c". The hash never has
  // more than eight, so the subtraction cannot go below zero.
  h = std::string(8 - h.size(), '0') + h;
  n.volumeGuid = "{" + h + "-0000-11d0-94f2-00a0c91efb8b}";
  return n;
}

// Keeps the full field widths, unlike the device names in ntNames: a vendor of "ABC" and five
// blanks gives "ABC_____".
std::string hardwareIdBase(const InquiryIdentity& q) {
  return nameChars(padded(q.vendor, 8)) + nameChars(padded(q.product, 16));
}

void publishNt(Disk& d) {
  const InquiryIdentity& q = d.inquiry();
  const bool usb = d.target()->bus() == BusKind::Usb;
  const std::string bus = usb ? "USBSTOR" : "SCSI";
  NtNames n = ntNames(d);
  const std::string enumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
  const std::string classRoot = "SYSTEM\\CurrentControlSet\\Control\\Class\\";

  std::string base = hardwareIdBase(q);
  std::string rev = nameChars(padded(q.revision, 4));
  auto disk = makeKey(enumRoot + n.diskPath);
  setString(*disk, "DeviceDesc", "Disk drive");
  // Ordered from the most specific ID to the most general: first with the full revision, then
  // without it, then the vendor alone, and the generic disk last.
  setMulti(*disk, "HardwareID",
           {bus + "\\Disk" + base + rev, bus + "\\Disk" + base, bus + "\\Disk" + nameChars(padded(q.vendor, 8)),
            bus + "\\" + base + rev.substr(0, 1), base + rev.substr(0, 1), bus + "\\GenDisk", "GenDisk"});
  setMulti(*disk, "CompatibleIDs", {bus + "\\Disk", bus + "\\RAW"});
  setString(*disk, "ClassGUID", kDiskClassGuid);
  setString(*disk, "Class", "DiskDrive");
  setString(*disk, "Mfg", "(Standard disk drives)");
  setString(*disk, "Service", "disk");
  setString(*disk, "FriendlyName",
            trimmed(q.vendor) + " " + trimmed(q.product) + (usb ? " USB Device" : " SCSI Disk Device"));
  setString(*disk, "ParentIdPrefix", n.prefix);
  driverKey(*disk, classRoot + kDiskClassGuid, kDiskClassGuid, "Disk drive");
  // Created as volatile and listed in the records below, so that withdrawRecords removes it at
  // unplug while the instance key stays.
  makeKey(enumRoot + n.diskPath + "\\Control", true);

  auto volume = makeKey(enumRoot + n.volumePath);
  setString(*volume, "DeviceDesc", "Generic volume");
  setMulti(*volume, "HardwareID", {"STORAGE\\RemovableMedia"});
  setMulti(*volume, "CompatibleIDs", {"STORAGE\\Volume"});
  setString(*volume, "ClassGUID", kVolumeClassGuid);
  setString(*volume, "Class", "Volume");
  setString(*volume, "Mfg", "(Standard volumes)");
  driverKey(*volume, classRoot + kVolumeClassGuid, kVolumeClassGuid, "Generic volume");
  makeKey(enumRoot + n.volumePath + "\\Control", true);

  auto mounted = makeKey("SYSTEM\\MountedDevices");
  // One letter per volume: an older letter of the same volume goes.
  std::vector<std::string> stale;
  // The names are collected first and deleted afterwards, so the values do not change while they
  // are walked. The prefix "\DosDevices\" is 12 characters long. The current letter may be among
  // them; it is written again just below.
  for (const auto& v : mounted->values())
    if (reg::sameName(v.name.substr(0, 12), "\\DosDevices\\") && v.data == n.mountedData) stale.push_back(v.name);
  for (auto& name : stale) mounted->deleteValue(name);
  if (d.letter()) mounted->setValue(std::string("\\DosDevices\\") + d.letter() + ":", REG_BINARY, n.mountedData);
  // Written even when the disk got no letter, so the volume still has its GUID name.
  mounted->setValue("\\??\\Volume" + n.volumeGuid, REG_BINARY, n.mountedData);

  // The two lists start at different points: device paths are below Enum, while key paths are
  // complete below HKLM. withdrawRecords works from these lists and does not derive the names
  // again.
  d.records.presentDevices = {n.diskPath, n.volumePath};
  d.records.volatileKeys = {enumRoot + n.diskPath + "\\Control", enumRoot + n.volumePath + "\\Control"};
}

void publish9x(Disk& d) {
  const InquiryIdentity& q = d.inquiry();
  const ScsiTarget& t = *d.target();
  ScsiAddress a = t.address();
  std::string id = hardwareIdBase(q) + nameChars(padded(q.revision, 1));
  std::string instance = t.portInstance();
  // Must come before nameChars, which would turn the backslashes into '_'. A port instance "A\B"
  // with target 3 and LUN 0 becomes "A&B&CHILD30".
  for (char& c : instance)
    if (c == '\\') c = '&';
  instance = nameChars(instance) + "&CHILD" + std::to_string(a.targetId) + std::to_string(a.lun);
  std::string path = "SCSI\\" + id + "\\" + instance;
  std::string keyPath = "Enum\\" + path;

  auto disk = makeKey(keyPath);
  // Here the IDs form one string separated by a comma, not a list of strings as on the NT family.
  setString(*disk, "HardwareID", id + ",GenDisk");
  setString(*disk, "DeviceDesc", trimmed(q.vendor) + " " + trimmed(q.product));
  setString(*disk, "Class", "DiskDrive");
  setString(*disk, "ClassGUID", "{4d36e967-e325-11ce-bfc1-08002be10318}");
  setString(*disk, "Mfg", trimmed(q.vendor));
  setString(*disk, "SCSITargetID", std::to_string(a.targetId));
  setString(*disk, "SCSILUN", std::to_string(a.lun));
  const BYTE one = 1, zero = 0;
  disk->setValue("RemovableMedia", REG_BINARY, std::span<const BYTE>(q.removable ? &one : &zero, 1));
  disk->setValue("Int13", REG_BINARY, std::span<const BYTE>(&zero, 1));
  disk->setValue("PModeInt13", REG_BINARY, std::span<const BYTE>(&zero, 1));
  driverKey(*disk, "System\\CurrentControlSet\\Services\\Class\\DiskDrive", "DiskDrive", "Disk drives");
  // The assignment holds only while the disk is there, so it is noted for deletion at unplug.
  // Without a letter neither the value nor the note is made.
  if (d.letter()) {
    setString(*disk, "CurrentDriveLetterAssignment", std::string(1, d.letter()));
    d.records.presentValues = {{keyPath, "CurrentDriveLetterAssignment"}};
  }
  // Only the disk is listed: this family gets no volume device here, and no volatile keys.
  d.records.presentDevices = {path};
}

}  // namespace

void publishRecords(Disk& d) {
  if (ntFamily()) publishNt(d);
  else publish9x(d);
  // The devices are marked present only after their keys have been written.
  for (auto& p : d.records.presentDevices) win32::devices::setPresent(p, true);
}

// Takes back only what the records list; the instance keys, class keys and MountedDevices values
// stay for the next attach. Keys that are already gone are skipped.
void withdrawRecords(Disk& d) {
  for (auto& p : d.records.presentDevices) win32::devices::setPresent(p, false);
  auto& tree = reg::tree();
  for (auto& path : d.records.volatileKeys)
    if (auto key = tree.find(hklm(), path)) (void)tree.remove(*key, true);
  for (auto& [path, name] : d.records.presentValues)
    if (auto key = tree.find(hklm(), path)) key->deleteValue(name);
  // With the lists empty, a second call does nothing.
  d.records = {};
}

// DiskClass::attach calls this before publishRecords, so what it finds comes from an earlier
// attach. The letter may be in use by now, and the caller has to check that.
std::optional<char> rememberedLetter(const Disk& d) {
  if (!ntFamily()) return std::nullopt;
  auto mounted = reg::tree().find(hklm(), "SYSTEM\\MountedDevices");
  if (!mounted) return std::nullopt;
  std::vector<BYTE> data = ntNames(d).mountedData;
  for (const auto& v : mounted->values()) {
    const std::string& name = v.name;
    // Only the exact form "\DosDevices\F:" counts: 12 characters of prefix, the letter at index 12
    // and the colon at 13. The size is tested first, so both indexes exist; volume GUID names drop
    // out here although they carry the same data.
    if (name.size() == 14 && reg::sameName(name.substr(0, 12), "\\DosDevices\\") && name[13] == ':' &&
        v.data == data)
      return static_cast<char>(std::toupper(static_cast<unsigned char>(name[12])));
  }
  return std::nullopt;
}

}  // namespace storage
