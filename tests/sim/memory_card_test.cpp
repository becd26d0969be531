// The memory card and the player's card slot, played from the host side.
#include "sim/memory_card.h"
#include "sim/memory_card_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/packet.h"
#include "sim/player.h"
#include "tests/sim/test_host.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cast on the top byte keeps its shift unsigned; as an int, a byte of 0x80 or more would reach
// the sign bit. Bytes 00 80 FF 80 give 0x80FF8000. Nothing checks the bounds, so the caller needs
// four bytes from `at` on.
std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

std::uint8_t direction(std::uint8_t opcode)
{
    // An opcode outside both lists gets direction 0, which lets a test send 0x0C through the same
    // header code.
    switch (opcode) {
    case 2: case 3: case 4: case 6: case 7: return CMD_DIR_IN;
    case 5: case 8: case 9: case 10: return CMD_DIR_OUT;
    default: return 0;
    }
}

// The 6-byte header; `card` goes into byte 3.
PacketBuilder header(std::uint8_t opcode, std::uint8_t card = 0)
{
    // Opcode, class and direction fill bytes 0 to 2, so the 24-bit card word starts at byte 3.
    PacketBuilder p(opcode, CMD_CLASS_MMC, direction(opcode));
    p.word(card);
    return p;
}

// Takes sector numbers, but the packet carries byte addresses: sector 7 goes out as 3,584. The
// product wraps at 32 bits, so `first` must stay below 8,388,608.
PacketBuilder sectors(std::uint8_t opcode, std::uint32_t first, std::uint32_t count = 0)
{
    PacketBuilder p = header(opcode);
    p.field32(first * 512);
    // Single-block commands end after the address; a `count` passed with them is dropped.
    if (opcode == MMC_READ_MULTIPLE_BLOCK || opcode == MMC_WRITE_MULTIPLE_BLOCK)
        p.word(count);
    return p;
}

// The 16 CSD bytes at 6 to 21, two more bytes without meaning.
PacketBuilder programCsd(const CardCsd& csd)
{
    PacketBuilder p = header(MMC_PROGRAM_CSD);
    // Each 24-bit word takes three CSD bytes, lowest first, so the bytes leave in register order.
    // Six words make the 18 bytes.
    for (std::size_t i = 0; i < 18; i += 3) {
        // The last word asks for bytes 16 and 17, past the end of the register; they go out as
        // zero.
        auto at = [&](std::size_t k) { return k < 16 ? std::uint32_t{csd[k]} : 0; };
        p.word(at(i) | at(i + 1) << 8 | at(i + 2) << 16);
    }
    return p;
}

// Both ends are inclusive: `last` is the address of the last sector to erase, not the one after
// it.
PacketBuilder erasePacket(std::uint32_t first, std::uint32_t last)
{
    return header(MMC_ERASE).field32(first * 512).field32(last * 512);
}

Bytes pattern(std::size_t sectors, std::uint8_t seed)
{
    Bytes b(sectors * 512);
    // The step of 7 repeats after 256 bytes, so without the i / 512 term all sectors would be
    // alike and a mixed-up order would go unseen. With it, sector 1 starts at seed + 1.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 512);
    return b;
}

TEST(MemoryCard, CapacityAndEraseGroupComeFromTheCsd)
{
    struct Case {
        std::uint32_t sectors, expected;
    };
    // Sizes the CSD can say exactly, and ones it rounds down.
    const Case sizes[] = {{32'768, 32'768},      {65'536, 65'536},       {131'072, 131'072},
                          {262'144, 262'144},    {kCardMaxSectors, kCardMaxSectors},
                          {131'073, 131'072},    {1'000'000, 999'936},   {3, kCardMinSectors},
                          {0xFFFFFFFF, kCardMaxSectors}};
    // Rounding goes down and then the limits apply: 1,000,000 becomes 1,953 * 512 = 999,936, while
    // 3 is raised to the minimum and 0xFFFFFFFF cut to the maximum.
    for (const Case c : sizes) {
        MemoryCardConfig config;
        config.sectors = c.sectors;
        EXPECT_EQ(MemoryCard(config).sectors(), c.expected) << c.sectors;
    }
    // Here `sectors` holds a group size. The CSD stores it as a product of two factors from 1 to
    // 32; 37 and 251 are primes above 32, so they drop to 36 and 250. Zero becomes 1.
    const Case groups[] = {{32, 32}, {1, 1}, {0, 1}, {48, 48}, {255, 255}, {37, 36}, {251, 250}};
    for (const Case c : groups) {
        MemoryCardConfig config;
        config.eraseGroupSectors = static_cast<std::uint8_t>(c.sectors);
        EXPECT_EQ(MemoryCard(config).eraseGroupSectors(), c.expected) << c.sectors;
    }
}

TEST(MemoryCard, RegistersCarryTheirCrc)
{
    // Known command frames: CMD0 ends in 0x95, CMD8 with 0x1AA in 0x87.
    EXPECT_EQ(cardCrc7(Bytes{0x40, 0, 0, 0, 0}), 0x4A);
    // The checksum is the frame's last byte without its end bit: 0x95 >> 1 is 0x4A and 0x87 >> 1
    // is 0x43.
    EXPECT_EQ(cardCrc7(Bytes{0x48, 0, 0, 0x01, 0xAA}), 0x43);
    const MemoryCard card;
    // Byte 15 covers the 15 bytes before it: the checksum sits in the upper seven bits and bit 0
    // is set.
    EXPECT_EQ(card.csd()[15], cardCrc7(std::span(card.csd()).first(15)) << 1 | 1);
    EXPECT_EQ(card.cid()[15], cardCrc7(std::span(card.cid()).first(15)) << 1 | 1);
    EXPECT_EQ(card.csd()[0] >> 6, 2);  // CSD structure 1.2
    // The CID is held in 18 bytes, two more than the checksum closes, and the slot sends these
    // zeros along.
    EXPECT_EQ(card.cid()[16], 0);
    EXPECT_EQ(card.cid()[17], 0);
}

TEST(MemoryCard, StorageIsSparseAndEraseRoundsOutToGroups)
{
    MemoryCardConfig config;
    config.sectors = kCardMaxSectors;  // 4 GB
    MemoryCard card(config);
    const Bytes data = pattern(1, 3);
    card.writeSector(kCardMaxSectors - 1, std::span<const std::uint8_t, 512>(data.data(), 512));
    for (std::uint32_t s = 0; s < 96; ++s)
        card.writeSector(s, std::span<const std::uint8_t, 512>(data.data(), 512));
    // The 96 low sectors and the very last one. Their data comes to 97 * 512 = 49,664 bytes, so
    // the limit below leaves room for bookkeeping but not for a flat 4 GB.
    EXPECT_EQ(card.storedSectors(), 97u);
    EXPECT_LT(card.memoryBytes(), 200'000u);

    // Sectors 40 to 50 lie in the groups from 32 to 63.
    EXPECT_EQ(card.erase(40, 50), 1u);
    // The whole group goes, not just the 11 sectors named: 97 - 32 = 65. Sectors 31 and 32 below
    // stand on either side of its edge.
    EXPECT_EQ(card.storedSectors(), 65u);
    CardSector out;
    card.readSector(31, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    card.readSector(32, out);
    EXPECT_EQ(out, CardSector{});
    // A sector written with the erased byte takes no memory.
    const CardSector zeros{};
    // Sector 0 held data until now, so this write has to release its storage: 65 becomes 64.
    card.writeSector(0, zeros);
    EXPECT_EQ(card.storedSectors(), 64u);
}

TEST(MemoryCard, OnlyTheCsdsLastTwoBytesCanBeProgrammed)
{
    MemoryCard card;
    CardCsd csd = card.csd();
    csd[5] ^= 0x01;  // READ_BL_LEN
    EXPECT_FALSE(card.programCsd(csd));
    EXPECT_EQ(card.sectors(), 32'768u);

    // Starts again from the card's own register, since the copy still has the refused change in
    // byte 5.
    csd = card.csd();
    csd[14] |= 0x10;  // temporary write protection
    // Byte 15 still holds the checksum of the old contents; the card accepts the change all the
    // same.
    ASSERT_TRUE(card.programCsd(csd));
    EXPECT_TRUE(card.writeProtected());
    csd[14] &= 0xEF;
    ASSERT_TRUE(card.programCsd(csd));
    EXPECT_FALSE(card.writeProtected());

    csd[14] |= 0x40;  // copy: one-time
    ASSERT_TRUE(card.programCsd(csd));
    // Clears just the copy bit. Unlike the temporary protection above, it cannot go back to 0 once
    // programmed.
    csd[14] &= 0xBF;
    EXPECT_FALSE(card.programCsd(csd));
}

// A player with a card in its slot, and a host to talk to it. The order of the members matters:
// `host` and `slot` are both made from `player`, so it must be declared first.
class CardSlotTest : public ::testing::Test {
protected:
    static PlayerConfig withCard()
    {
        PlayerConfig config;
        MemoryCardConfig card;
        // Size and group size differ from the defaults of 32,768 and 32, so an answer built from
        // defaults would fail.
        card.sectors = 65'536;
        card.eraseGroupSectors = 16;
        card.property = 0x5A;
        card.serialNumber = "CARD-A";
        config.card = card;
        return config;
    }

    // Short answers arrive as a whole 64-byte packet, which is why tests may read byte 15 after
    // asking for 15 bytes. No answer gives an empty optional.
    std::optional<Bytes> ask(const PacketBuilder& p, std::size_t length) { return host.ask(p, length); }

    Player player{withCard()};
    test::TestHost host{player};
    MemoryCardSlot& slot = player.cardSlot();
};

TEST_F(CardSlotTest, DetectAnswersSizePropertyEraseGroupAndWhetherTheCardIsNew)
{
    const auto a = ask(header(MMC_DETECT_MEDIA), 15);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], kCardOk);
    // Fields start on 24-bit words. The size takes two of them, bytes 3 to 8, so the property
    // follows at 9.
    EXPECT_EQ(le32(*a, 3), 65'536u);
    EXPECT_EQ((*a)[9], 0x5A);
    EXPECT_EQ((*a)[12], 16);
    EXPECT_EQ((*a)[15], 1);

    const auto serial = ask(header(MMC_READ_SERIAL), 64);
    ASSERT_TRUE(serial);
    EXPECT_EQ((*serial)[0], 6);
    EXPECT_EQ(Bytes(serial->begin() + 3, serial->begin() + 9), Bytes({'C', 'A', 'R', 'D', '-', 'A'}));
    // The mark for a new card was 1 in the first answer; after that detect and the serial read it
    // is 0.
    EXPECT_EQ((*ask(header(MMC_DETECT_MEDIA), 15))[15], 0);
}

TEST_F(CardSlotTest, InsertRemoveAndSwap)
{
    (void)ask(header(MMC_READ_SERIAL), 64);
    std::shared_ptr<MemoryCard> first = slot.remove();
    ASSERT_TRUE(first);
    auto a = ask(header(MMC_DETECT_MEDIA), 15);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], kCardNoCard);
    EXPECT_EQ(le32(*a, 3), 0u);
    EXPECT_EQ((*ask(header(MMC_READ_CSD), 21))[0], kCardNoCard);
    // A block answer is bare data with no status in it, so a missing card can only show as
    // silence; the register commands report it in byte 0.
    EXPECT_FALSE(ask(sectors(MMC_READ_BLOCK, 0), 512)) << "no card, no data";
    EXPECT_EQ((*ask(header(MMC_READ_STATUS), 3))[0], kCardNoCard);

    MemoryCardConfig other;
    other.sectors = 32'768;
    EXPECT_EQ(slot.insert(std::make_shared<MemoryCard>(other)), nullptr);
    a = ask(header(MMC_DETECT_MEDIA), 15);
    EXPECT_EQ(le32(*a, 3), 32'768u);
    EXPECT_EQ((*a)[15], 1);

    // The first card comes back with what was written to it.
    const Bytes data = pattern(1, 9);
    ASSERT_EQ(host.write(sectors(MMC_WRITE_BLOCK, 7).bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(data).status, UsbStatus::Ack);
    // The slot gives back the card it held, now with sector 7 written, and the test keeps it for
    // the second swap.
    std::shared_ptr<MemoryCard> second = slot.swap(first);
    EXPECT_EQ(le32(*ask(header(MMC_DETECT_MEDIA), 15), 3), 65'536u);
    // Sector 7 was never written on this card, so the data must have stayed with the other one.
    EXPECT_EQ(*ask(sectors(MMC_READ_BLOCK, 7), 512), Bytes(512, 0));
    slot.swap(second);
    EXPECT_EQ(*ask(sectors(MMC_READ_BLOCK, 7), 512), data);
}

TEST_F(CardSlotTest, RegistersAsTheCardHoldsThem)
{
    // A reference to the live card, so the change programmed through the host below shows in it.
    const MemoryCard& card = *slot.card();
    const auto cid = ask(header(MMC_READ_CID), 21);
    EXPECT_EQ(Bytes(cid->begin() + 3, cid->begin() + 21), Bytes(card.cid().begin(), card.cid().end()));
    const auto csd = ask(header(MMC_READ_CSD), 21);
    EXPECT_EQ(Bytes(csd->begin() + 3, csd->begin() + 19), Bytes(card.csd().begin(), card.csd().end()));
    EXPECT_EQ(le32(*ask(header(MMC_READ_OCR), 9), 3), 0x80FF8000u);
    const auto status = ask(header(MMC_READ_STATUS), 3);
    // Without an error the state fills bytes 0 and 1; after a failure byte 0 has the error code,
    // as at the end of this test.
    EXPECT_EQ((*status)[0] | (*status)[1] << 8, kCardStateReady);

    CardCsd programmed = card.csd();
    programmed[14] |= 0x10;
    EXPECT_EQ((*ask(programCsd(programmed), 3))[0], kCardOk);
    EXPECT_TRUE(card.writeProtected());
    // Byte 0 lies outside the two programmable bytes.
    programmed[0] ^= 0x80;
    EXPECT_EQ((*ask(programCsd(programmed), 3))[0], kCardReadOnlyField);
    // The card status keeps the last error.
    EXPECT_EQ((*ask(header(MMC_READ_STATUS), 3))[0], kCardReadOnlyField);
}

TEST_F(CardSlotTest, MultipleBlocksMoveInAnyNumberOfPieces)
{
    const Bytes data = pattern(40, 1);
    ASSERT_EQ(host.write(sectors(MMC_WRITE_MULTIPLE_BLOCK, 100, 40).bytes()).status, UsbStatus::Ack);
    // 0x4200 bytes are 33 sectors; the remaining 3,584 bytes are 7. One command covers both
    // transfers.
    ASSERT_EQ(host.write(Bytes(data.begin(), data.begin() + 0x4200)).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(Bytes(data.begin() + 0x4200, data.end())).status, UsbStatus::Ack);
    EXPECT_EQ(slot.counters().sectorsWritten, 40u);

    ASSERT_EQ(host.write(sectors(MMC_READ_MULTIPLE_BLOCK, 100, 40).bytes()).status, UsbStatus::Ack);
    Bytes back = *host.read(0x4200);
    const Bytes tail = *host.read(data.size() - 0x4200);
    back.insert(back.end(), tail.begin(), tail.end());
    EXPECT_EQ(back, data);
}

TEST_F(CardSlotTest, EraseAnswersItsStatus)
{
    struct Case {
        const char* what;
        std::uint32_t first, last;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"two groups", 0, 31, kCardOk},
        {"the last sector", 65'535, 65'535, kCardOk},
        {"past the end", 65'530, 65'536, kCardOutOfRange},
        {"last before first", 10, 9, kCardBadParameter},
    };
    for (const Case& c : cases)
        EXPECT_EQ((*ask(erasePacket(c.first, c.last), 3))[0], c.status) << c.what;
    // Groups hold 16 sectors: sectors 0 to 31 make two, the last sector one, and the refused
    // requests none.
    EXPECT_EQ(slot.counters().groupsErased, 3u);

    // Built by hand because erasePacket can only give multiples of 512.
    PacketBuilder misaligned = header(MMC_ERASE).field32(100).field32(1024);
    EXPECT_EQ((*ask(misaligned, 3))[0], kCardBadParameter);
}

TEST_F(CardSlotTest, WhatTheCardCannotServe)
{
    // Reads get no answer; writes are swallowed and change nothing.
    EXPECT_FALSE(ask(sectors(MMC_READ_BLOCK, 65'536), 512));
    // The first sector exists but the second, 65,536, does not; the whole request goes unanswered.
    EXPECT_FALSE(ask(sectors(MMC_READ_MULTIPLE_BLOCK, 65'535, 2), 1024));
    EXPECT_FALSE(ask(sectors(MMC_READ_MULTIPLE_BLOCK, 0, 0), 64));
    EXPECT_EQ((*ask(header(MMC_READ_CID, 1), 21))[0], kCardNoCard) << "the slot holds card 0 only";

    ASSERT_EQ(host.write(sectors(MMC_WRITE_BLOCK, 65'536).bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(pattern(1, 2)).status, UsbStatus::Ack);
    EXPECT_EQ(slot.card()->storedSectors(), 0u);
    // If the refused sector's bytes were left untaken, the firmware would treat the next command
    // as that data.
    EXPECT_FALSE(player.firmware().awaitingData()) << "the data was taken";
    EXPECT_EQ((*ask(header(MMC_READ_STATUS), 3))[0], kCardOutOfRange);

    // Short packets and unknown opcodes: silence.
    EXPECT_FALSE(ask(header(MMC_READ_BLOCK), 512));
    EXPECT_FALSE(ask(header(0x0C), 64));
    // The three refused reads, the READ_BLOCK without an address and the unknown opcode. The
    // refused write is not among them.
    EXPECT_EQ(slot.counters().silent, 5u);
}

TEST_F(CardSlotTest, AWriteProtectedCardRefusesWritesAndErases)
{
    MemoryCardConfig config;
    config.writeProtected = true;
    slot.insert(std::make_shared<MemoryCard>(config));
    ASSERT_EQ(host.write(sectors(MMC_WRITE_BLOCK, 1).bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(pattern(1, 2)).status, UsbStatus::Ack);
    EXPECT_EQ(slot.card()->storedSectors(), 0u);
    // Both transfers of the write were acknowledged, so the host learns of the refusal only by
    // asking for the status.
    EXPECT_EQ((*ask(header(MMC_READ_STATUS), 3))[0], kCardWriteProtected);
    EXPECT_EQ((*ask(erasePacket(0, 31), 3))[0], kCardWriteProtected);
}

TEST(CardSlot, APlayerThatNeverUsedItsSlotStaysSilentOnCardCommands)
{
    Player player;
    test::TestHost host(player);
    EXPECT_FALSE(host.ask(header(MMC_DETECT_MEDIA), 15));
    // The call itself is what matters: from here on the player has a slot, though an empty one,
    // and answers for it.
    player.cardSlot();
    const auto a = host.ask(header(MMC_DETECT_MEDIA), 15);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], kCardNoCard);
}

TEST(CardSlot, TheCardSetsTheBusyTime)
{
    PlayerConfig config;
    // The card must be set before its timing can be reached through the optional.
    config.card = MemoryCardConfig{};
    config.card->timing.sectorWrite = 3 * kMillisecond;
    Player player(config);
    test::TestHost host(player);
    ASSERT_EQ(host.write(sectors(MMC_WRITE_MULTIPLE_BLOCK, 0, 10).bytes()).status, UsbStatus::Ack);
    ASSERT_EQ(host.write(pattern(10, 4)).status, UsbStatus::Ack);
    // Taken after the data has gone over, so what follows is the wait for ten sector writes of 3
    // ms each.
    const SimTime before = host.now();
    ASSERT_TRUE(host.ask(header(MMC_READ_STATUS), 3));
    EXPECT_GE(host.now() - before, 30 * kMillisecond);
}

} // namespace
} // namespace sim
