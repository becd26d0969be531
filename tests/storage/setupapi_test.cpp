// SetupAPI's read side over the machine's devices: the disk-drive class of
// present devices, the property size protocol, missing properties, and
// devices that are recorded but gone.
#include <setupapi.h>

#include "tests/storage/storage_fixture.h"

namespace storage_test {
namespace {

// The disk-drive setup class. The tests pass it to SetupDiGetClassDevsA as the filter and compare
// a found device's ClassGuid with it.
constexpr GUID kDiskDrives = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The first hardware id of each device of the set.
std::vector<std::string> firstIds(HDEVINFO set) {
  // The property is a list of NUL-terminated strings, and push_back(id) copies up to the first
  // NUL, so each device gives its first id alone. A device whose ids cannot be read, or do not fit
  // 256 bytes, is left out. An empty result therefore means that no device gave an id.
  std::vector<std::string> out;
  SP_DEVINFO_DATA d{};
  // SetupAPI checks cbSize on entry, so it must be set before the first enumeration.
  d.cbSize = sizeof d;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
    char id[256] = {};
    if (SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(id), sizeof id,
                                          nullptr))
      out.push_back(id);
  }
  return out;
}

class MeSetupApi : public StorageTest {
 protected:
  MeSetupApi() : StorageTest(OsVersion::WinMe) {}
};

class XpSetupApi : public StorageTest {
 protected:
  XpSetupApi() : StorageTest(OsVersion::WinXP) {}
};

// Takes the set through its whole life: listing, reading properties, running off the end, and
// closing it twice.
TEST_F(MeSetupApi, ThePresentDiskDrivesListThePlayersDisk) {
  plugPlayer();
  HDEVINFO set = SetupDiGetClassDevsA(&kDiskDrives, nullptr, nullptr, DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_EQ(firstIds(set), std::vector<std::string>{"Tamrick_RQM_Player______1"});
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  // firstIds() fills a device record of its own, so device 0 is fetched again here for the
  // property calls below.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(std::memcmp(&d.ClassGuid, &kDiskDrives, sizeof(GUID)), 0);
  char desc[64] = {};
  DWORD type = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_DEVICEDESC, &type, reinterpret_cast<BYTE*>(desc),
                                                sizeof desc, nullptr));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(desc, "Tamrick RQM Player");
  // The odd value is planted so that the check after the call proves the call itself set the
  // error. The other tests do the same.
  SetLastError(0xdeadbeef);
  // The player is the one disk, at index 0, so index 1 is the normal end of the listing and not a
  // failure of the set.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  SetLastError(0xdeadbeef);
  // The first destroy ended the handle, so a second one must report it as invalid.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(MeSetupApi, ThePropertySizeProtocol) {
  plugPlayer();
  HDEVINFO set = SetupDiGetClassDevsA(&kDiskDrives, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  // "Tamrick_RQM_Player______1", "GenDisk" and the list's end.
  const DWORD needed = 26 + 8 + 1;
  DWORD required = 0, type = 0;
  SetLastError(0xdeadbeef);
  // With no buffer the call still fails, but it reports the size and type, so a caller can
  // allocate and ask again.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, needed);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // One byte short, 34 of 35, and filled with 0xEE so that a partial copy would show.
  std::vector<BYTE> buffer(needed - 1, 0xEE);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[0], 0xEE);
  buffer.assign(needed, 0xEE);
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, nullptr, buffer.data(), needed, &required));
  // The length is passed because the text holds NULs; without it the string would stop after the
  // first id.
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("Tamrick_RQM_Player______1\0GenDisk\0\0", needed));

  // The 9x disk has no friendly name; a property past the last is no property.
  SetLastError(0xdeadbeef);
  // A known property that this device lacks gives ERROR_INVALID_DATA, while a property number out
  // of range gives ERROR_INVALID_REG_PROPERTY below.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_FRIENDLYNAME, nullptr, buffer.data(), needed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_MAXIMUM_PROPERTY, nullptr, buffer.data(), needed,
                                                 nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));
  SP_DEVINFO_DATA wrong{};
  wrong.cbSize = 28;  // the 32-bit platform's size
  SetLastError(0xdeadbeef);
  // In a 64-bit build the structure takes 32 bytes, so 28 must be refused even though index 0
  // exists.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  SetupDiDestroyDeviceInfoList(set);
}

// The same class is asked for twice after the unplug. Only the flags differ, which shows that the
// device's record and its hardware id outlive the device.
TEST_F(MeSetupApi, AnUnpluggedDiskIsListedOnlyWithoutPresent) {
  plugPlayer();
  bus().unplug(0);
  HDEVINFO present = SetupDiGetClassDevsA(&kDiskDrives, nullptr, nullptr, DIGCF_PRESENT);
  EXPECT_TRUE(firstIds(present).empty());
  HDEVINFO all = SetupDiGetClassDevsA(&kDiskDrives, nullptr, nullptr, 0);
  EXPECT_EQ(firstIds(all), std::vector<std::string>{"Tamrick_RQM_Player______1"});
  SetupDiDestroyDeviceInfoList(present);
  SetupDiDestroyDeviceInfoList(all);
}

// On XP the disk's id has the enumerator and device type in front, unlike the bare id the Me tests
// expect.
TEST_F(XpSetupApi, EnumeratorsAndAllClasses) {
  plugPlayer();
  HDEVINFO usbstor = SetupDiGetClassDevsA(&kDiskDrives, "USBSTOR", nullptr, DIGCF_PRESENT);
  EXPECT_EQ(firstIds(usbstor), std::vector<std::string>{"USBSTOR\\DiskTamrick_RQM_Player______1.00"});
  // The disk hangs under USBSTOR, so the same class filtered by another enumerator comes back
  // empty.
  HDEVINFO scsi = SetupDiGetClassDevsA(&kDiskDrives, "SCSI", nullptr, DIGCF_PRESENT);
  EXPECT_TRUE(firstIds(scsi).empty());
  // Every present device of the USB enumerator: the player itself.
  HDEVINFO usb = SetupDiGetClassDevsA(nullptr, "usb", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  // The lower-case "usb" in the query finds ids that start with "USB", so the enumerator's name is
  // matched without regard to case.
  EXPECT_EQ(firstIds(usb), std::vector<std::string>{"USB\\VID_0C5D&PID_E701&REV_0100"});
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(usb, 0, &d));
  char service[32] = {};
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(usb, &d, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE*>(service),
                                                sizeof service, nullptr));
  // The USB device is the disk's parent: its service is the storage driver, whose name is also the
  // enumerator of the disk found above.
  EXPECT_STREQ(service, "USBSTOR");
  SetLastError(0xdeadbeef);
  // A null class is accepted only together with DIGCF_ALLCLASSES, as in the query above.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (HDEVINFO s : {usbstor, scsi, usb}) SetupDiDestroyDeviceInfoList(s);
}

}  // namespace
}  // namespace storage_test
