// The firmware as a host meets it: packets over the bulk pipes of a player.
#include <gtest/gtest.h>

#include "sim/inspect.h"
#include "sim/packet.h"
#include "sim/player.h"
#include "test_host.h"

namespace sim {
namespace {

using test::TestHost;
using test::word;

// The default version 0x102 is one that wants a direction byte in NAND packets such as reads;
// 0x100 wants 0 there, as the DirectionByte cases show.
PlayerConfig configWith(std::uint32_t mediaType, std::uint32_t dcc = 0x102)
{
    PlayerConfig config;
    config.flash.mediaType = mediaType;
    config.firmware.dccVersion = dcc;
    return config;
}

class FirmwareTest : public ::testing::Test {
protected:
    explicit FirmwareTest(PlayerConfig config = configWith(7)) : player(std::move(config)), host(player) {}

    // Takes the version from the running configuration on each call, so packets built after a
    // change to it follow the new rule.
    std::uint8_t dirIn() { return TestHost::nandDirection(player.firmware().config().dccVersion, true); }
    std::uint8_t dirOut() { return TestHost::nandDirection(player.firmware().config().dccVersion, false); }

    // Addresses count data bytes, 512 a page, even when raw pages of 528 bytes are transferred.
    // The third word is the transfer size in 64-byte units, rounded up: one raw page gives (528 +
    // 63) / 64 = 9, and 32 pages give 264. The closing 0 picks the media row;
    // OtherMediaRowsAreRefused sends 1 there.
    PacketBuilder readPages(std::uint32_t page, std::uint32_t count, std::uint32_t pageSize = 528)
    {
        PacketBuilder p(NAND_READ_PAGES, CMD_CLASS_NAND, dirIn());
        p.field32(page * 512).words({pageSize, count, (count * pageSize + 63) / 64, 0});
        return p;
    }
    PacketBuilder writePages(std::uint32_t page, std::uint32_t count)
    {
        PacketBuilder p(NAND_WRITE_PAGES, CMD_CLASS_NAND, dirOut());
        p.field32(page * 512).words({528, count, (count * 528 + 63) / 64, 0});
        return p;
    }
    // A block is addressed by its first page: with 32 pages a block, block 3 lies at 3 * 32 * 512
    // = 49152.
    PacketBuilder erase(std::uint32_t block)
    {
        const std::uint32_t pages = player.flash().geometry().pagesPerBlock;
        PacketBuilder p(NAND_ERASE_BLOCK, CMD_CLASS_NAND, dirOut());
        p.field32(block * pages * 512).words({pages, 0});
        return p;
    }
    // The third word is the step from one block to the next in data bytes, 16384 with 32 pages a
    // block. A block answers 6 bytes, so 4 blocks fit in one unit and 256 need 24.
    PacketBuilder blockInfo(std::uint32_t block, std::uint32_t count)
    {
        const std::uint32_t pages = player.flash().geometry().pagesPerBlock;
        PacketBuilder p(NAND_READ_BLOCK_INFO, CMD_CLASS_NAND, dirIn());
        p.field32(block * pages * 512).words({528, count, pages * 512, (count * 6 + 63) / 64, 0});
        return p;
    }

    // Must stay declared before host: members are built in declaration order, and host is
    // constructed from the player.
    Player player;
    TestHost host;
};

TEST_F(FirmwareTest, DeviceCommandsAnswerTheirValueInOneUnit)
{
    player.firmware().config().powerStatus = 0;
    const auto table = host.ask(PacketBuilder(DEVICE_GET_INFO_TABLE, CMD_CLASS_DEVICE, 0), 64);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 64u);
    EXPECT_EQ(word(*table, 0), 3u);
    // Entry i at bytes 3 + 6i: type, value.
    EXPECT_EQ(word(*table, 1), 0u);
    // word() reads the 3-byte value at byte 3n, so entry i has its type at word 1 + 2i and its
    // value at word 2 + 2i.
    EXPECT_EQ(word(*table, 2), 0x101u);
    EXPECT_EQ(word(*table, 3), 1u);
    EXPECT_EQ(word(*table, 4), 0x102u);
    EXPECT_EQ(word(*table, 5), 2u);

    const auto power = host.ask(PacketBuilder(DEVICE_GET_POWER_STATUS, CMD_CLASS_DEVICE, 0), 3);
    ASSERT_TRUE(power);
    EXPECT_EQ(power->size(), 64u);
    EXPECT_EQ(word(*power, 0), 0u);

    const auto revision = host.ask(PacketBuilder(DEVICE_GET_CHIP_REVISION, CMD_CLASS_DEVICE, 0), 3);
    ASSERT_TRUE(revision);
    EXPECT_EQ(revision->size(), 64u);
    EXPECT_EQ(word(*revision, 0) & 0xFFFF00, 0x821000u);
}

TEST_F(FirmwareTest, ConfiguredAnswers)
{
    // A reference into the running firmware: changes made here show in the next answer without
    // building a new player.
    FirmwareConfig& fw = player.firmware().config();
    fw.powerStatus = 1;  // battery low
    fw.chipModel = 8200;
    fw.chipRevision = 0xAB;
    fw.infoTable = std::vector<InfoEntry>{};
    EXPECT_EQ(word(*host.ask(PacketBuilder(DEVICE_GET_POWER_STATUS, CMD_CLASS_DEVICE, 0), 3), 0), 1u);
    EXPECT_EQ(word(*host.ask(PacketBuilder(DEVICE_GET_CHIP_REVISION, CMD_CLASS_DEVICE, 0), 3), 0), 0x8200ABu);
    EXPECT_EQ(word(*host.ask(PacketBuilder(DEVICE_GET_INFO_TABLE, CMD_CLASS_DEVICE, 0), 64), 0), 0u);

    // Twelve entries: the count says so, ten fit.
    std::vector<InfoEntry> many;
    // Behind the 3-byte count, a 64-byte unit has room for (64 - 3) / 6 = 10 entries. The last one
    // to fit is entry 9, whose value is word 2 + 2 * 9 = 20, hence 0x209 below.
    for (std::uint32_t i = 0; i < 12; ++i)
        many.push_back({1, 0x200 + i});
    fw.infoTable = many;
    const auto table = host.ask(PacketBuilder(DEVICE_GET_INFO_TABLE, CMD_CLASS_DEVICE, 0), 64);
    EXPECT_EQ(word(*table, 0), 12u);
    EXPECT_EQ(word(*table, 20), 0x209u);
}

TEST_F(FirmwareTest, ReadIdReportsTheFlashAndANewMediumOnce)
{
    // The answer has its status in bytes 0 to 2, the maker and device codes in bytes 3 and 4, and
    // in byte 6 a new-medium flag that is gone by the second read.
    const auto first = host.ask(PacketBuilder(NAND_READ_ID, CMD_CLASS_NAND, dirIn()).word(0), 6);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(word(*first, 0), 0u);
    EXPECT_EQ(mediaTypeFromFlashId((*first)[3], (*first)[4]), 7u);
    EXPECT_EQ((*first)[6], 1);
    const auto second = host.ask(PacketBuilder(NAND_READ_ID, CMD_CLASS_NAND, dirIn()).word(0), 6);
    EXPECT_EQ((*second)[6], 0);

    const auto otherChip = host.ask(PacketBuilder(NAND_READ_ID, CMD_CLASS_NAND, dirIn()).word(1), 6);
    EXPECT_NE(word(*otherChip, 0), 0u);

    (void)player.resetPort(host.now());
    (void)player.setConfiguration(1, host.now());
    // A port reset leaves a USB device unconfigured, so the configuration is set again before the
    // bulk pipes are used. The reset also raises the new-medium flag again.
    const auto afterReset = host.ask(PacketBuilder(NAND_READ_ID, CMD_CLASS_NAND, dirIn()).word(0), 6);
    EXPECT_EQ((*afterReset)[6], 1);
}

TEST_F(FirmwareTest, ReadSerialNeverCarriesADirection)
{
    player.firmware().config().serialNumber = "ABC123";
    // The length is a 3-byte word, so the text starts at byte 3. With version 0x102 the page, ID
    // and block info reads need CMD_DIR_IN, but this command is refused with it.
    const auto serial = host.ask(PacketBuilder(NAND_READ_SERIAL, CMD_CLASS_NAND, 0).word(0), 64);
    ASSERT_TRUE(serial);
    EXPECT_EQ((*serial)[0], 6);
    EXPECT_EQ(std::string(serial->begin() + 3, serial->begin() + 9), "ABC123");
    EXPECT_FALSE(host.ask(PacketBuilder(NAND_READ_SERIAL, CMD_CLASS_NAND, CMD_DIR_IN).word(0), 64));
}

TEST_F(FirmwareTest, PagesGoOutAndComeBack)
{
    // 32 raw pages in one 0x4200-byte transfer.
    std::vector<std::uint8_t> block(32 * 528);
    // Neighbouring bytes differ, and so do neighbouring pages: page 64 starts with 0x01 and page
    // 65 with (528 * 31 + 1) % 256 = 0xF1. A read that is one page off would not match.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 31 + 1);
    ASSERT_EQ(host.write(writePages(64, 32).bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(block).status, UsbStatus::Ack);
    EXPECT_EQ(player.flash().programCount(64 + 31), 1u);

    const auto all = host.ask(readPages(64, 32), 32 * 528);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, block);

    // One raw page is 528 bytes in 9 units: 576 bytes arrive.
    const auto one = host.ask(readPages(65, 1), 528);
    ASSERT_EQ(one->size(), 576u);
    EXPECT_TRUE(std::equal(block.begin() + 528, block.begin() + 1056, one->begin()));

    // Data bytes only.
    const auto data = host.ask(readPages(65, 2, 512), 1024);
    // A page size of 512 leaves the redundant bytes out, so two pages fill 16 units exactly and
    // nothing is padded.
    ASSERT_EQ(data->size(), 1024u);
    EXPECT_TRUE(std::equal(block.begin() + 528, block.begin() + 528 + 512, data->begin()));
}

TEST_F(FirmwareTest, WritePageProgramsOverWhatIsThere)
{
    // The same packet is sent twice with no erase in between, so bits can only fall from 1 to 0:
    // 0x0F & 0x3C = 0x0C.
    PacketBuilder one(NAND_WRITE_PAGE, CMD_CLASS_NAND, dirOut());
    one.field32(7 * 512).words({528, 0});
    std::vector<std::uint8_t> page(528, 0x0F);
    ASSERT_EQ(host.write(one.bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(page).status, UsbStatus::Ack);
    std::fill(page.begin(), page.end(), 0x3C);
    ASSERT_EQ(host.write(one.bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(page).status, UsbStatus::Ack);
    const auto back = host.ask(readPages(7, 1), 528);
    EXPECT_EQ((*back)[0], 0x0C);
    EXPECT_EQ(player.flash().programCount(7), 2u);
}

TEST_F(FirmwareTest, EraseAnswersItsStatus)
{
    const auto ok = host.ask(erase(3), 6);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 64u);
    EXPECT_EQ(word(*ok, 0), 0u);
    EXPECT_EQ((*ok)[3], 0xC0);

    player.flash().failErase(4);
    const auto failed = host.ask(erase(4), 6);
    EXPECT_NE(word(*failed, 0), 0u);
    EXPECT_EQ((*failed)[3], 0xC1);
}

TEST_F(FirmwareTest, BlockInfoOfAWholeBatch)
{
    RawPage system;
    const std::array<std::uint8_t, 512> zeros{};
    buildSystemPage(zeros, 0, 0, system);
    // Programs the first page of block 5 straight into the flash, so the test does not depend on
    // the write commands.
    ASSERT_TRUE(player.flash().programPage(5 * 32, system).ok);

    // 256 blocks ask for 24 units of 64 bytes: 6 bytes a block.
    const PacketBuilder packet = blockInfo(0, 256);
    EXPECT_EQ(word(packet.bytes(), 6), 24u);
    const auto info = host.ask(packet, 1536);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->size(), 1536u);
    // Redundant bytes 4 to 9 of page 0: data status, block status, address, ECC.
    EXPECT_EQ((*info)[0], 0xFF);
    EXPECT_EQ((*info)[1], 0xFF);
    // The six bytes of block 5 start at byte 30. Its block status is 0x00, as for a factory bad
    // block, so the letters behind it are checked too.
    EXPECT_EQ((*info)[5 * 6 + 1], 0x00);
    EXPECT_EQ((*info)[5 * 6 + 2], 'V');
    EXPECT_EQ((*info)[5 * 6 + 3], 'Q');
}

TEST(FirmwareBadBlocks, FactoryBadBlockShowsInBlockInfo)
{
    PlayerConfig config = configWith(7);
    // Bad blocks are part of the flash configuration and must be set before the player is built,
    // so the fixture's ready player is of no use here.
    config.flash.factoryBadBlocks = {2};
    Player player(config);
    TestHost host(player);
    PacketBuilder p(NAND_READ_BLOCK_INFO, CMD_CLASS_NAND, CMD_DIR_IN);
    p.field32(0).words({528, 4, 32 * 512, 1, 0});
    const auto info = host.ask(p, 24);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[2 * 6 + 1], 0x00);
    EXPECT_EQ((*info)[3 * 6 + 1], 0xFF);
}

struct DirectionCase {
    std::uint32_t dcc;
    std::uint8_t direction;
    bool answered;
};

class DirectionByte : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DirectionByte, CheckedAgainstTheProtocolVersion)
{
    const DirectionCase c = GetParam();
    Player player(configWith(7, c.dcc));
    TestHost host(player);
    const auto answer = host.ask(PacketBuilder(NAND_READ_ID, CMD_CLASS_NAND, c.direction).word(0), 6);
    EXPECT_EQ(answer.has_value(), c.answered);
    // A refusal brings no error answer: the host sees only Nak when it reads, and the refused
    // counter shows the reason.
    if (!c.answered) {
        EXPECT_EQ(host.lastStatus(), UsbStatus::Nak);
        EXPECT_EQ(player.firmware().counters().refused, 1u);
    }
}

// Version 0x100 takes 0 and refuses CMD_DIR_IN. Version 0x101 does the reverse and also refuses
// CMD_DIR_OUT on a read. The largest 3-byte version, 0xFFFFFF, follows the newer rule as well.
INSTANTIATE_TEST_SUITE_P(Firmware, DirectionByte,
                         ::testing::Values(DirectionCase{0x100, 0, true}, DirectionCase{0x100, CMD_DIR_IN, false},
                                           DirectionCase{0x101, CMD_DIR_IN, true}, DirectionCase{0x101, 0, false},
                                           DirectionCase{0x101, CMD_DIR_OUT, false},
                                           DirectionCase{0xFFFFFF, CMD_DIR_IN, true}));

TEST_F(FirmwareTest, DeviceCommandsNeverCarryADirection)
{
    EXPECT_FALSE(host.ask(PacketBuilder(DEVICE_GET_POWER_STATUS, CMD_CLASS_DEVICE, CMD_DIR_IN), 3));
    EXPECT_EQ(host.lastStatus(), UsbStatus::Nak);
    EXPECT_EQ(player.firmware().counters().refused, 1u);
}

TEST_F(FirmwareTest, WrongDirectionOnAWriteProgramsNothing)
{
    PacketBuilder p(NAND_WRITE_PAGES, CMD_CLASS_NAND, CMD_DIR_IN);
    p.field32(0).words({528, 1, 9, 0});
    // Both bulk writes are acknowledged although the command is refused: the bus takes the bytes
    // and the firmware drops them. The data does not count as a second refusal.
    ASSERT_EQ(host.write(p.bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(std::vector<std::uint8_t>(528, 0)).status, UsbStatus::Ack);
    EXPECT_EQ(player.flash().storedPages(), 0u);
    EXPECT_EQ(player.firmware().counters().refused, 1u);
}

TEST_F(FirmwareTest, UnknownCommandsAreSilent)
{
    struct Case {
        std::uint8_t opcode, cls;
    };
    for (const Case c : {Case{0x05, CMD_CLASS_NAND}, Case{0x01, CMD_CLASS_DEVICE}, Case{0x00, CMD_CLASS_MMC},
                         Case{0x03, 7}}) {
        // Seven zero words pad the packet, so its length is not the reason for the silence.
        EXPECT_FALSE(host.ask(PacketBuilder(c.opcode, c.cls, 0).words({0, 0, 0, 0, 0, 0, 0}), 64));
        EXPECT_EQ(host.lastStatus(), UsbStatus::Nak);
    }
    EXPECT_EQ(player.firmware().counters().unknown, 4u);
    // A short packet of a known command is no command either.
    EXPECT_FALSE(host.ask(PacketBuilder(NAND_READ_PAGES, CMD_CLASS_NAND, dirIn()).word(0), 64));
    // And the firmware still answers afterwards.
    EXPECT_TRUE(host.ask(PacketBuilder(DEVICE_GET_POWER_STATUS, CMD_CLASS_DEVICE, 0), 3));
}

// A card slot stand-in: answers every packet with its opcode, takes 8 data
// bytes after opcode 5.
class EchoCard : public CardSlot {
public:
    // The opcode goes into byte 3, behind three zero bytes, so a test can see which packet reached
    // the slot. A nonzero dataExpected makes the firmware hand the next bulk write to data().
    Reply packet(std::span<const std::uint8_t> packet) override
    {
        Reply r;
        r.answer = {0, 0, 0, packet[0]};
        r.dataExpected = packet[0] == 5 ? 8 : 0;
        return r;
    }
    Reply data(std::span<const std::uint8_t> data) override
    {
        received.assign(data.begin(), data.end());
        return {};
    }
    void reset() override { ++resets; }
    std::vector<std::uint8_t> received;
    int resets = 0;
};

TEST_F(FirmwareTest, CardCommandsGoToTheSlotByTheirDirection)
{
    EchoCard card;
    player.firmware().setCardSlot(&card);
    const auto detect = host.ask(PacketBuilder(0x00, CMD_CLASS_MMC, 0).word(0), 64);
    ASSERT_TRUE(detect);
    EXPECT_EQ(detect->size(), 64u);
    EXPECT_FALSE(host.ask(PacketBuilder(0x02, CMD_CLASS_MMC, 0).word(0), 64));  // 2 reads: 0x80
    EXPECT_EQ(player.firmware().counters().refused, 1u);
    EXPECT_EQ((*host.ask(PacketBuilder(0x02, CMD_CLASS_MMC, CMD_DIR_IN).word(0), 64))[3], 2);

    ASSERT_EQ(host.write(PacketBuilder(0x05, CMD_CLASS_MMC, CMD_DIR_OUT).word(0).bytes()).status, UsbStatus::Ack);
    ASSERT_TRUE(host.read(64));
    // Nine bytes are sent but the reply to opcode 5 announced eight, so the slot gets the first
    // eight and the ninth is dropped.
    ASSERT_EQ(host.write({1, 2, 3, 4, 5, 6, 7, 8, 9}).status, UsbStatus::Ack);
    EXPECT_EQ(card.received, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // card is destroyed when this test body ends, before the fixture's player, so the firmware
    // must give up the pointer first.
    player.firmware().setCardSlot(nullptr);
}

TEST_F(FirmwareTest, OtherMediaRowsAreRefused)
{
    PacketBuilder p(NAND_ERASE_BLOCK, CMD_CLASS_NAND, dirOut());
    // The same packet as erase(0) except for the last word, 1 instead of 0, so the refusal can
    // only come from that word.
    p.field32(0).words({32, 1});
    EXPECT_FALSE(host.ask(p, 6));
    EXPECT_EQ(player.firmware().counters().refused, 1u);
}

} // namespace
} // namespace sim
