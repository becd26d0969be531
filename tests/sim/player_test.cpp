/*
 * Plays a USB host against the simulated player and checks its descriptors, control requests,
 * transfer times, planned faults, flash image and its recovery and disk modes. Bulk traffic goes
 * through TestHost, which sets the configuration first, since bulk pipes stall without it, and
 * keeps the simulated clock; control requests go to the player directly with a time passed in.
 * Faults are planned by counting operations, commands or bulk transfers, so an added or removed
 * transfer in such a test moves the point where the fault strikes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/inspect.h"
#include "sim/player.h"
#include "test_host.h"

namespace sim {
namespace {

using test::TestHost;
using test::word;

// The shortest command used here: three bytes out, one 64-byte packet back. Tests send it when
// just the exchange matters.
const PacketBuilder kPower(DEVICE_GET_POWER_STATUS, CMD_CLASS_DEVICE, 0);

// What a host should see in one mode; `compatible` is the first, most specific compatible ID.
struct ModeCase {
    PlayerMode mode;
    std::uint8_t cls, subclass, protocol;
    std::uint16_t vid, pid;
    const char* compatible;
};

// Names the case by its interface, so test names stay the same from run to run.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.compatible; }

class Identity : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Identity, DescriptorsPerMode)
{
    const ModeCase c = GetParam();
    PlayerConfig config;
    config.mode = c.mode;
    // Shows up twice below: low byte first in the device descriptor, and as REV_0123 in the
    // hardware ID.
    config.bcdDevice = 0x0123;
    Player player(config);

    const auto device = player.deviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[1], 0x01);
    EXPECT_EQ(device[8] | device[9] << 8, c.vid);
    EXPECT_EQ(device[10] | device[11] << 8, c.pid);
    EXPECT_EQ(device[12] | device[13] << 8, 0x0123);

    const auto conf = player.configurationDescriptor();
    // The length the descriptor states for itself must match what is delivered: 9 + 9 + 7 + 7 = 32
    // bytes. Hence the interface at offset 9 and the endpoints at 18 and 25.
    ASSERT_EQ(conf.size(), std::size_t(conf[2] | conf[3] << 8));
    EXPECT_EQ(conf[9 + 4], 2);  // two endpoints
    EXPECT_EQ(conf[9 + 5], c.cls);
    EXPECT_EQ(conf[9 + 6], c.subclass);
    EXPECT_EQ(conf[9 + 7], c.protocol);
    // The write pipe first, then the read pipe; both bulk.
    EXPECT_EQ(conf[18 + 2], 0x01);
    EXPECT_EQ(conf[18 + 3], 0x02);
    EXPECT_EQ(conf[25 + 2], 0x82);
    EXPECT_EQ(conf[25 + 3], 0x02);

    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", c.vid, c.pid);
    // Order counts: the ID with the revision comes before the general one.
    EXPECT_EQ(player.hardwareIds(), (std::vector<std::string>{std::string(id) + "&REV_0123", id}));
    EXPECT_EQ(player.compatibleIds().front(), c.compatible);
}

// Player and mass storage share vendor and product numbers, so only the interface class tells them
// apart; recovery has numbers of its own.
INSTANTIATE_TEST_SUITE_P(
    Player, Identity,
    ::testing::Values(
        ModeCase{PlayerMode::Player, 0xFF, 1, 0, 0x0C5D, 0xE701, "USB\\Class_ff&SubClass_01&Prot_00"},
        ModeCase{PlayerMode::Recovery, 0xFF, 2, 0, 0x0E8B, 0x8210, "USB\\Class_ff&SubClass_02&Prot_00"},
        ModeCase{PlayerMode::MassStorage, 0x08, 6, 0x50, 0x0C5D, 0xE701, "USB\\Class_08&SubClass_06&Prot_50"}));

// Reads from the device with the size of `data` as the requested length, so callers choose how
// much to ask for by sizing the buffer. For request 6 the high byte of `value` is the descriptor
// type and the low byte its index.
UsbResult controlIn(Player& player, std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t>& data)
{
    return player.control({0x80, request, value, 0, static_cast<std::uint16_t>(data.size())}, data, 0);
}

TEST(PlayerControl, StandardAndVendorRequests)
{
    Player player;
    std::vector<std::uint8_t> buffer(255);
    UsbResult r = controlIn(player, 6, 0x0100, buffer);
    ASSERT_EQ(r.status, UsbStatus::Ack);
    EXPECT_EQ(r.length, 18u);
    EXPECT_GT(r.duration, 0u);
    buffer.assign(9, 0);
    r = controlIn(player, 6, 0x0200, buffer);  // the first 9 bytes, as a host asks first
    EXPECT_EQ(r.length, 9u);
    // The total length covers all 32 bytes although just 9 were asked for; a host uses it to size
    // its second request.
    EXPECT_EQ(buffer[2], 32);
    buffer.assign(255, 0);
    EXPECT_EQ(controlIn(player, 6, 0x0301, buffer).status, UsbStatus::Stall);  // no strings

    std::span<std::uint8_t> none;
    // Bulk pipes work only once configured.
    EXPECT_EQ(player.bulkOut(kBulkOutEndpoint, kPower.bytes(), 0).status, UsbStatus::Stall);
    ASSERT_EQ(player.setConfiguration(1, 0).status, UsbStatus::Ack);
    EXPECT_EQ(player.configuration(), 1);
    EXPECT_EQ(player.setConfiguration(2, 0).status, UsbStatus::Stall);

    // The drivers' vendor request: 0x40 with 0x20 in the reserved bits.
    EXPECT_EQ(player.control({0x60, 0, 0, 0, 0}, none, 0).status, UsbStatus::Ack);
    EXPECT_EQ(player.vendorRequests(), 1u);
    EXPECT_EQ(player.control({0x40, 7, 0, 0, 0}, none, 0).status, UsbStatus::Stall);
    EXPECT_EQ(player.bulkOut(0x02, kPower.bytes(), 0).status, UsbStatus::Stall);  // no such endpoint
}

TEST(PlayerTiming, BulkRateAndFlashBusyTimes)
{
    PlayerConfig config;
    // With both overheads at zero, a transfer's time is its bytes over the rate plus any wait for
    // the flash, so exact values can be compared.
    config.usb.transferOverhead = 0;
    config.usb.commandDecode = 0;
    Player player(config);
    TestHost host(player);
    // 0x4200 bytes at 1.2 MB/s: about 14.08 ms.
    const std::vector<std::uint8_t> big(0x4200, 0);
    PacketBuilder write(NAND_WRITE_PAGES, CMD_CLASS_NAND, CMD_DIR_OUT);
    // 32 pages of 528 bytes, data and spare together, make exactly the 0x4200 bytes sent next.
    write.field32(32 * 512).words({528, 32, 264, 0});
    ASSERT_EQ(host.write(write.bytes()).status, UsbStatus::Ack);
    const UsbResult data = host.write(big);
    // Adding the rate less one before dividing rounds a part of a time unit up.
    EXPECT_EQ(data.duration, (0x4200ull * kSecond + 1'199'999) / 1'200'000);

    // The next transfer waits for 32 page programs.
    const SimTime programs = 32 * config.flash.timing.pageProgram;
    const UsbResult next = host.write(kPower.bytes());
    // The wait for the flash counts in the duration of the transfer that meets it; the three
    // command bytes themselves take 2.5 microseconds.
    EXPECT_EQ(next.duration, programs + (3ull * kSecond + 1'199'999) / 1'200'000);

    // An erase shows in its answer's time; a caller who waits long enough does not wait.
    PacketBuilder erase(NAND_ERASE_BLOCK, CMD_CLASS_NAND, CMD_DIR_OUT);
    erase.field32(0).words({32, 0});
    // Takes the answer to kPower, which would otherwise be what the read after the erase gets.
    ASSERT_TRUE(host.read(64));
    ASSERT_EQ(host.write(erase.bytes()).status, UsbStatus::Ack);
    const SimTime before = host.now();
    ASSERT_TRUE(host.read(64));
    EXPECT_GE(host.now() - before, config.flash.timing.blockErase);
    ASSERT_EQ(host.write(erase.bytes()).status, UsbStatus::Ack);
    // The clock passes the end of the erase while nothing is sent, so the read that follows finds
    // the flash idle.
    host.advance(kSecond);
    const SimTime later = host.now();
    ASSERT_TRUE(host.read(64));
    EXPECT_LT(host.now() - later, config.flash.timing.blockErase);
}

TEST(PlayerFaults, UnplugAtTheNthOperation)
{
    PlayerConfig config;
    // Making the TestHost already uses up operation 1.
    config.faults.unplugAtOperation = 3;  // 1: set configuration, 2: write, 3: read
    Player player(config);
    int unplugs = 0;
    player.setUnplugHandler([&] { ++unplugs; });
    TestHost host(player);
    ASSERT_EQ(host.write(kPower.bytes()).status, UsbStatus::Ack);
    EXPECT_FALSE(host.read(64));
    EXPECT_EQ(host.lastStatus(), UsbStatus::NoDevice);
    EXPECT_FALSE(player.isPlugged());
    EXPECT_EQ(unplugs, 1);
    EXPECT_EQ(host.write(kPower.bytes()).status, UsbStatus::NoDevice);
    // Still 1: using a player that is gone does not call the handler again.
    EXPECT_EQ(unplugs, 1);

    player.plugIn(PlayerMode::Player);
    // The new host sets the configuration again. With the write and read below that makes three
    // more operations, and the fault does not strike a second time.
    TestHost again(player);
    EXPECT_TRUE(again.ask(kPower, 3));
}

TEST(PlayerFaults, UnplugAtATime)
{
    PlayerConfig config;
    config.faults.unplugAtTime = 5 * kSecond;
    Player player(config);
    EXPECT_EQ(player.plannedUnplugTime(), 5 * kSecond);
    TestHost host(player);
    EXPECT_TRUE(host.ask(kPower, 3));
    // Moving the clock is enough; the next transfer finds the device gone.
    host.advance(5 * kSecond);
    EXPECT_EQ(host.write(kPower.bytes()).status, UsbStatus::NoDevice);
    EXPECT_EQ(player.plannedUnplugTime(), kNever);
}

TEST(PlayerFaults, SilenceDropsOneCommand)
{
    PlayerConfig config;
    // The first number is the command at which the fault starts, the second how many it covers, so
    // the third command is answered again.
    config.faults.silence = {2, 1};
    Player player(config);
    TestHost host(player);
    EXPECT_TRUE(host.ask(kPower, 3));
    EXPECT_FALSE(host.ask(kPower, 3));
    // The lost command shows as a read with nothing to deliver, not as an error on the pipe.
    EXPECT_EQ(host.lastStatus(), UsbStatus::Nak);
    EXPECT_TRUE(host.ask(kPower, 3));
    EXPECT_EQ(player.firmware().counters().silenced, 1u);
}

TEST(PlayerFaults, ShortAnswer)
{
    PlayerConfig config;
    config.faults.shortAnswer = {1, 1};
    config.faults.shortAnswerLength = 10;
    Player player(config);
    TestHost host(player);
    const auto cut = host.ask(kPower, 3);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 10u);
    EXPECT_FALSE(host.read(64));  // the rest of that packet is lost
    // The fault covered one answer, and nothing of the cut one leaks into the next.
    EXPECT_EQ(host.ask(kPower, 3)->size(), 64u);
}

TEST(PlayerFaults, StallHoldsUntilClearedOrReset)
{
    PlayerConfig config;
    config.faults.stall = {2, 1};  // the second bulk transfer
    Player player(config);
    TestHost host(player);
    ASSERT_EQ(host.write(kPower.bytes()).status, UsbStatus::Ack);
    EXPECT_FALSE(host.read(64));
    EXPECT_EQ(host.lastStatus(), UsbStatus::Stall);
    // The fault covers a single transfer, but the endpoint stays halted, so this read stalls as
    // well.
    EXPECT_FALSE(host.read(64));
    EXPECT_EQ(host.lastStatus(), UsbStatus::Stall);

    std::vector<std::uint8_t> status(2);
    ASSERT_EQ(player.control({0x82, 0, 0, kBulkInEndpoint, 2}, status, host.now()).status, UsbStatus::Ack);
    EXPECT_EQ(status[0], 1);  // halted
    std::span<std::uint8_t> none;
    // Request 1 with value 0 clears the halt on the endpoint named in the index; reads work again
    // only after this.
    ASSERT_EQ(player.control({0x02, 1, 0, kBulkInEndpoint, 0}, none, host.now()).status, UsbStatus::Ack);
    EXPECT_TRUE(host.read(64));  // the answer waited

    // The count runs on from the transfers already made, so number 5 falls within the next ask.
    player.faults().stall = {5, 1};
    EXPECT_FALSE(host.ask(kPower, 3));
    ASSERT_EQ(player.resetPort(host.now()).status, UsbStatus::Ack);
    // A port reset lifts the halt but also drops the configuration, so it must be set again before
    // bulk traffic.
    EXPECT_EQ(player.configuration(), 0);
    ASSERT_EQ(player.setConfiguration(1, host.now()).status, UsbStatus::Ack);
    EXPECT_TRUE(host.ask(kPower, 3));
}

TEST(PlayerImage, ThePlayerKeepsItsFlashInAFile)
{
    const std::string path = testing::TempDir() + "sim_player_image.img";
    // An image left from an earlier run would be attached with its old contents and media type.
    std::remove(path.c_str());
    PlayerConfig config;
    config.flash.mediaType = 3;
    config.flashImage = path;
    {
        // The inner scope ends this player before the second one opens the same file.
        Player player(config);
        ASSERT_TRUE(player.imageAttached());
        TestHost host(player);
        PacketBuilder write(NAND_WRITE_PAGE, CMD_CLASS_NAND, CMD_DIR_OUT);
        // Byte address 16 * 512 is page 16, the page peeked at below; 528 bytes fill it with its
        // spare area.
        write.field32(16 * 512).words({528, 0});
        ASSERT_EQ(host.write(write.bytes()).status, UsbStatus::Ack);
        ASSERT_EQ(host.write(std::vector<std::uint8_t>(528, 0x42)).status, UsbStatus::Ack);
    }
    config.flash.mediaType = 7;  // the file decides
    Player again(config);
    ASSERT_TRUE(again.imageAttached());
    EXPECT_EQ(again.flash().geometry().mediaType, 3u);
    RawPage raw;
    again.flash().peekPage(16, raw);
    EXPECT_EQ(raw[0], 0x42);
    std::remove(path.c_str());
}

TEST(PlayerRecovery, TakesTheDownloadAndAnswersNothing)
{
    PlayerConfig config;
    config.mode = PlayerMode::Recovery;
    Player player(config);
    TestHost host(player);
    const std::vector<std::uint8_t> block(4096, 0x5A);
    ASSERT_EQ(host.write(block).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(block).status, UsbStatus::Ack);
    // Blocks are collected as they come, without being read as commands: 2 * 4,096 bytes.
    EXPECT_EQ(player.recoveryDownload().size(), 8192u);
    EXPECT_FALSE(host.read(64));
    EXPECT_EQ(host.lastStatus(), UsbStatus::Nak);
}

// Bulk-only transport: a wrapper, data, a status.
std::vector<std::uint8_t> cbw(std::uint32_t tag, std::uint32_t length, bool in, std::vector<std::uint8_t> cb)
{
    // Tag and length go in low byte first, unlike the addresses inside a SCSI command, which start
    // with the high byte. `cb` may have at most 16 bytes, the room the wrapper has for it.
    CommandBlockWrapper w{};
    std::memcpy(w.signature, "USBC", 4);
    for (int i = 0; i < 4; ++i) {
        w.tag[i] = static_cast<std::uint8_t>(tag >> (8 * i));
        w.dataTransferLength[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    w.flags = in ? 0x80 : 0;
    w.cbLength = static_cast<std::uint8_t>(cb.size());
    std::copy(cb.begin(), cb.end(), w.cb);
    std::vector<std::uint8_t> bytes(sizeof w);
    std::memcpy(bytes.data(), &w, sizeof w);
    return bytes;
}

TEST(PlayerMassStorage, DiskOnTheSameFlash)
{
    PlayerConfig config;
    config.mode = PlayerMode::MassStorage;
    config.flash.mediaType = 3;
    Player player(config);
    TestHost host(player);

    ASSERT_EQ(host.write(cbw(1, 36, true, {0x12, 0, 0, 0, 36, 0})).status, UsbStatus::Ack);
    const auto inquiry = host.read(36);
    ASSERT_TRUE(inquiry);
    EXPECT_EQ(std::string(inquiry->begin() + 8, inquiry->begin() + 16), "Tamrick ");
    EXPECT_EQ(std::string(inquiry->begin() + 16, inquiry->begin() + 32), "RQM Player      ");
    // The status is a transfer of its own after the data and must be read before the next wrapper
    // is sent.
    const auto csw = host.read(13);
    ASSERT_TRUE(csw);
    ASSERT_EQ(csw->size(), 13u);
    EXPECT_EQ(std::string(csw->begin(), csw->begin() + 4), "USBS");
    EXPECT_EQ((*csw)[4], 1);  // tag
    EXPECT_EQ((*csw)[12], 0);

    ASSERT_EQ(host.write(cbw(2, 8, true, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})).status, UsbStatus::Ack);
    // The answer gives the address of the last block, high byte first, so the count is one more.
    const auto capacity = host.read(8);
    // An erased flash: block 0 is the CIS, and every logical block can be had.
    EXPECT_EQ(((*capacity)[0] << 24 | (*capacity)[1] << 16 | (*capacity)[2] << 8 | (*capacity)[3]) + 1, 16000);
    ASSERT_TRUE(host.read(13));

    // WRITE(10) of 2 sectors at 40, then READ(10) back.
    std::vector<std::uint8_t> sectors(1024);
    for (std::size_t i = 0; i < sectors.size(); ++i)
        sectors[i] = static_cast<std::uint8_t>(i ^ 0xA5);
    // The block address ends in byte 5 and the sector count in byte 8 of the command; 2 sectors
    // match the wrapper's 1,024 bytes.
    ASSERT_EQ(host.write(cbw(3, 1024, false, {0x2A, 0, 0, 0, 0, 40, 0, 0, 2, 0})).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(sectors).status, UsbStatus::Ack);
    EXPECT_EQ((*host.read(13))[12], 0);
    ASSERT_EQ(host.write(cbw(4, 1024, true, {0x28, 0, 0, 0, 0, 40, 0, 0, 2, 0})).status, UsbStatus::Ack);
    EXPECT_EQ(*host.read(1024), sectors);
    EXPECT_EQ((*host.read(13))[12], 0);

    // The player's mapping put it in a logical block of the flash.
    const auto physical = player.massStorage().map().physicalOf(40 / 16);
    ASSERT_TRUE(physical);
    EXPECT_EQ(FlashInspector(player.flash()).page(*physical * 16 + 8).logicalBlock, 2);

    // An unknown command fails; REQUEST SENSE says why.
    ASSERT_EQ(host.write(cbw(5, 0, false, {0xEE, 0, 0, 0, 0, 0})).status, UsbStatus::Ack);
    // Status 1 means the command failed. The reason is kept for the REQUEST SENSE that follows.
    EXPECT_EQ((*host.read(13))[12], 1);
    ASSERT_EQ(host.write(cbw(6, 18, true, {0x03, 0, 0, 0, 18, 0})).status, UsbStatus::Ack);
    const auto sense = host.read(18);
    // Sense key 5 is an illegal request; code 0x20 in byte 12 narrows it to an unknown operation
    // code.
    EXPECT_EQ((*sense)[2], 0x05);
    EXPECT_EQ((*sense)[12], 0x20);
}

} // namespace
} // namespace sim
