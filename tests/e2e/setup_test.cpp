// What the formatter shows for a drive it could not ask about: an unknown
// media, never a guess, and no format to start.
#include <windows.h>

#include <gtest/gtest.h>

#include "devlib/channel.h"
#include "tests/e2e/formatter_fixture.h"

namespace e2e {
namespace {

using afx::test::UiDriver;

class UnknownMedia;

struct UnknownMediaCase {
  const char* name;
  void (*arm)(UnknownMedia&);
  const char* message;  // nothing: no message
};

class UnknownMedia : public FormatterTest, public testing::WithParamInterface<UnknownMediaCase> {
 public:
  void failCreateFile(std::uint32_t nth) { m().faults().arm("CreateFileA", machine::FaultPlan{nth}); }
  std::shared_ptr<sim::Player> player;
};

TEST_P(UnknownMedia, ShowsNoMediaAndKeepsStartDisabled) {
  const UnknownMediaCase& c = GetParam();
  player = plug(0, 'F');
  c.arm(*this);
  UiDriver ui;
  HANDLE process = start("F:");
  if (c.message) {
    const auto box = ui.waitMessageBox(machine::seconds(30));
    EXPECT_EQ(box.text, c.message);
    ui.answer(box, IDOK);
  }
  ui.waitWindow(kTitle);
  ui.settle();
  m().faults().disarm("CreateFileA");
  player->faults().silence = {};
  EXPECT_EQ(ui.text(kDrive), "F:");
  EXPECT_EQ(ui.text(kCapacity), "No media");
  EXPECT_EQ(ui.text(kFileSystem), "FAT16");
  EXPECT_FALSE(ui.enabled(kStart));
  EXPECT_TRUE(win32::user::openMessageBoxes().empty());
  ui.click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);
}

const UnknownMediaCase kUnknownMedia[] = {
    {"FlashIdNotKnown", [](UnknownMedia& t) { t.player->firmware().config().deviceCode = 0x00; }, nullptr},
    {"FlashSizeUnanswered", [](UnknownMedia& t) { t.player->faults().silence = sim::FaultTrigger{1, 0}; },
     kNoCommunication},
    // The start-up's look for a recovery-mode device tries every number first.
    {"UnitDoesNotOpen", [](UnknownMedia& t) { t.failCreateFile(vqmp3::SCAN_DEVICE_NUMBERS + 1); }, kNoCommunication},
};

INSTANTIATE_TEST_SUITE_P(Queries, UnknownMedia, testing::ValuesIn(kUnknownMedia),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
