/*
 * Sets up the recovery tests' machine: a temporary folder mapped as C:, registry records naming
 * the files, a simulated player behind a recording device, and a small program that runs the
 * downloader. A test calls prepare(), which creates the device that plug() attaches, then writes
 * the file list and files, and launches the program with start(). Results come back through the
 * exit code, with flags ORed in and the progress or request counts from bit 16 up. BlocksStarted()
 * is shared directly between program and test.
 */
#include "tests/utilities/recovery_rig.h"

#include <afxwin.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "devlib/VqMp3.h"
#include "drivers/install.h"
#include "usb/bus.h"
#include "utilities/common/config.h"
#include "utilities/common/recovery_download_dlg.h"
#include "utilities/common/recovery_downloader.h"
#include "win32/files.h"

namespace recovery_test {

namespace {

// The mask lets callers pass wider values, such as a complemented sum, and get just the low byte
// as two digits.
std::string Hex2(unsigned v) {
  char s[3];
  std::snprintf(s, sizeof s, "%02X", v & 0xFF);
  return s;
}

// The program the tests run: "download", "blocks <size> <percent>", "irps", "dialog".
class CRecoveryTestApp : public CWinApp {
 public:
  // Runs one command to its end and returns FALSE, so no message loop starts; ExitInstance then
  // hands m_code out as the exit code.
  BOOL InitInstance() override {
    std::istringstream command(m_lpCmdLine);
    std::string what;
    command >> what;
    if (what == "download") {
      CRecoveryDownloader downloader;
      m_code = (downloader.DownloadSucceeded() ? kSucceeded : 0) | static_cast<DWORD>(DownloadPercent()) << 16;
    } else if (what == "blocks") {
      ULONG size = 0;
      LONG percent = 0;
      command >> size >> percent;
      Bytes image(size, 0x5A);
      if (VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        // Set before writing, because each block raises the progress from this value: 10 blocks
        // from 15 add 85 / 10 = 8 each.
        DownloadPercent() = percent;
        // Taken right before the write so that a test can measure the pause ahead of the first
        // block.
        BlocksStarted() = machine::now();
        if (WriteRecoveryBlocks(image.data(), size)) m_code |= kSucceeded;
        VqMp3CloseDriver();
      }
      m_code |= static_cast<DWORD>(DownloadPercent()) << 16;
    } else if (what == "irps") {
      // How many IRPs the recovery open makes, and the chip-id query after it.
      machine::Faults& faults = machine::Machine::current().faults();
      // The counter is cumulative, so both results are differences from an earlier reading.
      const std::uint32_t base = faults.calls("IoAllocateIrp");
      if (VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        const std::uint32_t opened = faults.calls("IoAllocateIrp");
        (void)VqMp3GetChipId(0);
        // An open of 3 requests and a query of 1 give 0x01030000. The open count must stay below
        // 256 or it runs into the query's byte.
        m_code = (opened - base) << 16 | (faults.calls("IoAllocateIrp") - opened) << 24;
        VqMp3CloseDriver();
      }
    } else if (what == "dialog") {
      CRecoveryDownloadDlg dlg(kVqMp3FormatRecovery, nullptr);
      // Cut to the low byte so that a DoModal failure of -1 becomes 0xFF instead of setting every
      // bit, flags included.
      m_code = static_cast<DWORD>(dlg.DoModal()) & 0xFF;
    }
    // Applies to every command, which is why tests interested in success alone mask with
    // kSucceeded.
    m_code |= (DownloadDone() ? kDownloadDone : 0) | (DriverUp() ? kDriverUp : 0);
    return FALSE;
  }
  int ExitInstance() override { return static_cast<int>(m_code); }

 private:
  DWORD m_code = 0;
};

afx::ProgramResources Resources() {
  afx::ProgramResources r;
  r.strings = RecoveryDownloadStrings(kVqMp3FormatRecovery);
  // The dialog tests find the window by this text.
  r.strings.push_back({111, "RQM Format"});
  r.dialogs.push_back(RecoveryDownloadDialogTemplate(kVqMp3FormatRecovery));
  return r;
}

}  // namespace

machine::Time& BlocksStarted() {
  static machine::Time started = 0;
  return started;
}

// Returns the S-record text together with the body the chip's loader should hold after packing, so
// a test can compare the two ends. The contents depend only on the arguments. A record's length
// must fit one byte: 84 words give 2 + 252 + 1 = 255, the most possible.
SRecordFile MakeSRecordFile(std::size_t records, std::size_t wordsPerRecord, std::uint16_t firstAddress) {
  SRecordFile f;
  f.text = "S0030001FB\r\n";  // address 0x0001: memory space 1, section code 2
  std::uint32_t x = 12345;
  for (std::size_t r = 0; r < records; ++r) {
    // Addresses count words, not data bytes: with 8 words each record moves on by 8 while carrying
    // 24 bytes. The cast wraps past 0xFFFF.
    const auto address = static_cast<std::uint16_t>(firstAddress + r * wordsPerRecord);
    // Counts the two address bytes, the data and the checksum: 8 words give 27, written as 1B.
    const unsigned count = static_cast<unsigned>(2 + 3 * wordsPerRecord + 1);
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    std::string line = "S1" + Hex2(count) + Hex2(address >> 8) + Hex2(address);
    // The body stores address and word count low byte first, whereas the text above has the
    // address high byte first.
    f.body.insert(f.body.end(), {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8), 0x20,
                                 static_cast<std::uint8_t>(wordsPerRecord),
                                 static_cast<std::uint8_t>(wordsPerRecord >> 8), 0x30});
    for (std::size_t b = 0; b < 3 * wordsPerRecord; ++b) {
      x = x * 1103515245u + 12345u;
      const unsigned byte = (x >> 16) & 0xFF;
      line += Hex2(byte);
      sum += byte;
      f.body.push_back(static_cast<std::uint8_t>(byte));
    }
    // The checksum is the complement of the low byte of count, address and data summed; in the
    // header record 03 + 00 + 01 = 04 gives FB.
    f.text += line + Hex2(~sum) + "\r\n";
  }
  f.text += "S9030000FC\r\n";
  f.body.insert(f.body.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
  return f;
}

void RecoveryRig::SetUp() {
  MachineTest::SetUp();
  static int serial = 0;
  // Process id and serial keep the folders of parallel runs and successive tests apart.
  root = std::filesystem::temp_directory_path() /
         ("rqm-recovery-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  // writeFile() does not create directories, so the install folder has to exist beforehand.
  std::filesystem::create_directories(root / "Program Files" / "Tamrick" / "RQM");
  win32::files::mapDrive('C', root, DRIVE_FIXED);
  afx::registerApplication<CRecoveryTestApp>("recoverytest.exe", Resources());
}

void RecoveryRig::TearDown() {
  MachineTest::TearDown();
  // A folder that cannot be removed is left behind rather than throwing out of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

sim::PlayerConfig RecoveryPlayer(ULONG chipModel) {
  sim::PlayerConfig config;
  config.mode = sim::PlayerMode::Recovery;
  config.firmware.chipModel = chipModel;
  config.recoveryToPlayerDelay = 20 * sim::kSecond;
  return config;
}

// Drivers are installed before the device is plugged in, so they are there when it appears. With
// plugNow false the test calls plug() itself.
void RecoveryRig::prepare(machine::OsVersion os, sim::PlayerConfig config, bool plugNow) {
  m().setOs(os);
  drivers::InstallPlayerDrivers(m());
  player = std::make_shared<sim::Player>(std::move(config));
  device = std::make_shared<RecordingDevice>(player);
  setInstallFolder(kInstallFolder);
  if (plugNow) plug();
}

void RecoveryRig::plug() { ASSERT_NE(usb::Bus::of(m()).plug(0, device), nullptr); }

// Writes the list as given, without checking the count or recoveryNumber, so tests can store a 0
// or a number past the end. A chipModel other than 8210 goes to the 8200 key.
void RecoveryRig::setFileList(const std::vector<std::string>& names, DWORD recoveryNumber, ULONG chipModel) {
  const std::string path = std::string(kConfigKey) + (chipModel == 8210 ? "\\8210" : "\\8200");
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto dword = [&](const std::string& name, DWORD v) {
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  };
  auto text = [&](const std::string& name, const std::string& v) {
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>(v.size() + 1));
  };
  dword("NumberOfBinaryFiles", static_cast<DWORD>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Value names count from 1 but tags from 0: names[4] becomes File5_Name with tag 4, and
    // recoveryNumber 5 selects it.
    const std::string n = "File" + std::to_string(i + 1);
    const BYTE tag = static_cast<BYTE>(i);
    text(n + "_Name", names[i]);
    text(n + "_Description", "File");
    RegSetValueExA(key, (n + "_Tag").c_str(), 0, REG_BINARY, &tag, 1);
    dword(n + "_FormatType", 1);
  }
  dword("BootManagerFileNumber", 1);
  dword("RecoveryFileNumber", recoveryNumber);
  dword("PlayerFileNumber", 2);
  RegCloseKey(key);
}

void RecoveryRig::setInstallFolder(const std::string& folder) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Empty means the value is absent, not stored as an empty string.
  if (folder.empty())
    RegDeleteValueA(key, "Install Folder");
  else
    RegSetValueExA(key, "Install Folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(key);
}

void RecoveryRig::writeFile(const std::string& name, const std::string& contents) {
  const std::string path = name.rfind("C:\\", 0) == 0 ? name : std::string(kInstallFolder) + "\\" + name;
  auto host = win32::files::resolve(path);
  ASSERT_TRUE(host) << path;
  // Binary mode keeps the CR LF line ends unchanged, and an existing file is replaced.
  std::ofstream(*host, std::ios::binary) << contents;
}

HANDLE RecoveryRig::start(const std::string& commandLine) {
  // The quotes keep a folder with a space in one piece as the program name.
  std::string cmd = "\"" + std::string(kInstallFolder) + "\\recoverytest.exe\" " + commandLine;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  // The caller owns this handle; waitExit() closes it.
  return pi.hProcess;
}

DWORD RecoveryRig::waitExit(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 1'000'000), WAIT_OBJECT_0);
  // Stays in place if the exit code cannot be read, so it is not mistaken for a result of 0.
  DWORD code = 0xdeadbeef;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

}  // namespace recovery_test
