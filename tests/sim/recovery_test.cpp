// Recovery mode: the chip's loader takes a packed image in transfers of any
// size, checks it, and after the set time the device comes back as the
// player; anything else keeps it waiting for a fresh download.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/sim/recovery_image.h"
#include "tests/sim/test_host.h"

namespace sim::test {
namespace {

constexpr SimTime kDelay = 20 * kSecond;

PlayerConfig recoveryConfig()
{
    PlayerConfig config;
    config.mode = PlayerMode::Recovery;
    config.firmware.chipModel = 8210;
    config.recoveryToPlayerDelay = kDelay;
    return config;
}

// As the downloader sends it: 4,096-byte blocks, 250 ms after each but the
// last and 500 ms before the last. Other sizes go back to back.
void send(TestHost& host, const Bytes& image, std::size_t block)
{
    for (std::size_t at = 0; at < image.size(); at += block) {
        const std::size_t n = std::min(block, image.size() - at);
        const bool last = at + n == image.size();
        if (block == 4096 && last)
            host.advance(500 * kMillisecond);
        ASSERT_EQ(host.write(Bytes(image.begin() + at, image.begin() + at + n)).status, UsbStatus::Ack);
        if (block == 4096 && !last)
            host.advance(250 * kMillisecond);
    }
}

Bytes validBody()
{
    return recoveryBody({{0x0100, 2, sampleWords(1500, 1)}, {0x0040, 3, sampleWords(300, 2)}});
}

TEST(RecoveryImage, PackerGivesTheKnownHeaderOfAMarkerOnlyBody)
{
    const Bytes marker = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    EXPECT_EQ(packRecoveryImage(marker),
              (Bytes{0x01, 0, 0, 0xFF, 0, 0, 0x00, 0x01, 0x80, 0xFF, 0xFF, 0x7F, 0, 0, 0}));
}

struct ValidCase {
    const char* name;
    Bytes body;
    std::size_t block;
};

TEST(PlayerRecovery, ValidImageBringsThePlayerBackAfterTheSetTime)
{
    // Data words that spell the end marker must not end the image early.
    std::vector<std::uint32_t> markerInData = sampleWords(40, 3);
    markerInData[10] = 0xFFFFFF;
    markerInData[11] = 0x000000;
    const ValidCase cases[] = {
        {"two sections, 4096 and the rest", validBody(), 4096},
        {"two sections, 0x4200 pieces", validBody(), 0x4200},
        {"two sections, 7-byte transfers", validBody(), 7},
        {"marker words in the data", recoveryBody({{0x0200, 1, markerInData}, {0x0300, 4, sampleWords(3, 4)}}), 4096},
        {"end marker alone", recoveryBody({}), 4096},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.name);
        Player player(recoveryConfig());
        ASSERT_TRUE(player.flash().programPage(40, std::vector<std::uint8_t>(528, 0x11)).ok);
        SimTime asked = kNever;
        player.setReconnectHandler([&](SimTime at) { asked = at; });
        TestHost host(player);
        send(host, packRecoveryImage(c.body), c.block);

        EXPECT_EQ(player.recoveryLoader().lastVerdict(), RecoveryVerdict::Accepted);
        EXPECT_EQ(player.recoveryLoader().body(), c.body);
        const SimTime due = host.now() + kDelay;
        EXPECT_EQ(player.plannedReconnectTime(), due);
        EXPECT_EQ(asked, due);

        // Until then the loader still takes bytes and does nothing with them;
        // from then on the device is off the bus until it is plugged again.
        host.advance(due - 1 - host.now());
        EXPECT_EQ(host.write(Bytes(64, 0x00)).status, UsbStatus::Ack);
        host.advance(due - host.now());
        EXPECT_EQ(host.write(Bytes(64, 0x00)).status, UsbStatus::NoDevice);
        EXPECT_EQ(player.mode(), PlayerMode::Recovery);

        player.reconnect(host.now());
        EXPECT_EQ(player.mode(), PlayerMode::Player);
        EXPECT_EQ(player.configuration(), 0);
        EXPECT_EQ(player.hardwareIds().back(), "USB\\VID_0C5D&PID_E701");
        EXPECT_EQ(player.compatibleIds().front(), "USB\\Class_ff&SubClass_01&Prot_00");
        EXPECT_EQ(player.plannedReconnectTime(), kNever);
        RawPage raw;
        player.flash().peekPage(40, raw);
        EXPECT_EQ(raw[0], 0x11);
    }
}

struct RefusedCase {
    const char* name;
    Bytes image;
    RecoveryVerdict rightAfter;  // the verdict once the download is through
    RecoveryVerdict refusal;     // why it was refused, once a fresh one came
};

Bytes withFlippedBit(Bytes image, std::size_t byte)
{
    image[byte] ^= 0x04;
    return image;
}

Bytes withLastByte(Bytes image, std::uint8_t value)
{
    image.back() = value;
    return image;
}

Bytes withoutEndMarker(const Bytes& body)
{
    return packRecoveryImage(Bytes(body.begin(), body.end() - 6));
}

// A body that never ends: section after section of 0xFFFF two-word items.
Bytes endlessBody()
{
    std::vector<ImageSection> sections;
    for (int i = 0; i < 3; ++i)
        sections.push_back({static_cast<std::uint16_t>(i), 3, std::vector<std::uint32_t>(2 * 0xFFFF, 0x123456)});
    return recoveryBody(sections);
}

TEST(PlayerRecovery, RefusedImageKeepsTheLoaderWaitingForAFreshOne)
{
    const Bytes good = packRecoveryImage(validBody());
    const RefusedCase cases[] = {
        {"a data bit flipped", withFlippedBit(good, 3000), RecoveryVerdict::BadSum, RecoveryVerdict::BadSum},
        {"the sum bit flipped", withFlippedBit(good, 0), RecoveryVerdict::BadHeader, RecoveryVerdict::BadHeader},
        {"garbage", Bytes(8192, 0x5A), RecoveryVerdict::BadHeader, RecoveryVerdict::BadHeader},
        {"no end marker", withoutEndMarker(validBody()), RecoveryVerdict::None, RecoveryVerdict::Incomplete},
        {"marker not closed by zero", withLastByte(good, 0x01), RecoveryVerdict::BadEndMarker,
         RecoveryVerdict::BadEndMarker},
        {"longer than the chip holds", packRecoveryImage(endlessBody()), RecoveryVerdict::TooLong,
         RecoveryVerdict::TooLong},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Player player(recoveryConfig());
        TestHost host(player);
        send(host, c.image, 4096);
        EXPECT_EQ(player.recoveryLoader().lastVerdict(), c.rightAfter);
        EXPECT_EQ(player.plannedReconnectTime(), kNever);

        host.advance(kDelay + 3 * kSecond);
        EXPECT_EQ(player.mode(), PlayerMode::Recovery);
        send(host, good, 4096);
        EXPECT_EQ(player.recoveryLoader().refused(), 1u);
        EXPECT_EQ(player.recoveryLoader().lastRefusal(), c.refusal);
        EXPECT_EQ(player.recoveryLoader().accepted(), 1u);
        EXPECT_EQ(player.plannedReconnectTime(), host.now() + kDelay);
    }
}

TEST(PlayerRecovery, PulledOutBeforeItsTimeItDoesNotComeBackByItself)
{
    Player player(recoveryConfig());
    TestHost host(player);
    send(host, packRecoveryImage(validBody()), 4096);
    ASSERT_NE(player.plannedReconnectTime(), kNever);
    player.unplug();
    EXPECT_EQ(player.plannedReconnectTime(), kNever);
    player.plugIn(PlayerMode::Recovery);
    EXPECT_EQ(player.mode(), PlayerMode::Recovery);
    EXPECT_EQ(player.recoveryLoader().accepted(), 1u);
}

} // namespace
} // namespace sim::test
