// The tests' own packer of recovery images, written apart from the loader it
// checks: sections with their headers, the end marker, and the boot header
// with the word sum in front of the body shifted right by one bit.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::test {

using Bytes = std::vector<std::uint8_t>;

struct ImageSection {
    std::uint16_t address;
    std::uint8_t space;               // 1 to 4; space 3 holds two words per item
    std::vector<std::uint32_t> words;
};

inline void putWord(Bytes& out, std::uint32_t word)
{
    out.push_back(static_cast<std::uint8_t>(word));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word >> 16));
}

inline std::uint32_t wordAt(const Bytes& bytes, std::size_t index)
{
    return bytes[3 * index] | bytes[3 * index + 1] << 8 | std::uint32_t{bytes[3 * index + 2]} << 16;
}

// The body as the downloader builds it: byte 5 of each section header is
// whatever its work buffer held (the character '0').
inline Bytes recoveryBody(const std::vector<ImageSection>& sections, std::uint8_t filler = 0x30)
{
    Bytes body;
    for (const ImageSection& s : sections) {
        const std::size_t items = s.words.size() / (s.space == 3 ? 2 : 1);
        body.insert(body.end(), {static_cast<std::uint8_t>(s.address), static_cast<std::uint8_t>(s.address >> 8),
                                 static_cast<std::uint8_t>(s.space << 4), static_cast<std::uint8_t>(items),
                                 static_cast<std::uint8_t>(items >> 8), filler});
        for (std::uint32_t w : s.words)
            putWord(body, w);
    }
    body.insert(body.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
    return body;
}

// Header and shifted body, from a body of whole words.
inline Bytes packRecoveryImage(const Bytes& body)
{
    constexpr std::uint32_t kBase = 512;
    const std::size_t n = body.size() / 3;
    std::uint32_t sum = kBase;
    for (std::size_t k = 0; k < n; ++k)
        sum = (sum + wordAt(body, k)) & 0xFFFFFF;
    Bytes image;
    putWord(image, sum & 1);
    putWord(image, sum >> 1);
    putWord(image, kBase >> 1 | (n != 0 ? (wordAt(body, 0) & 1) << 23 : 0));
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t next = k + 1 < n ? wordAt(body, k + 1) & 1 : 0;
        putWord(image, wordAt(body, k) >> 1 | next << 23);
    }
    return image;
}

// `count` words that are not all alike.
inline std::vector<std::uint32_t> sampleWords(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint32_t> words(count);
    std::uint32_t x = seed;
    for (auto& w : words) {
        x = x * 1103515245u + 12345u;
        w = x >> 8;
    }
    return words;
}

} // namespace sim::test
