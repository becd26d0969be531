// Firmware image formats: Motorola S-record text turned into a stream of
// section headers and 24-bit data words, the version words of S-record and
// raw images, the ".ppd" prefix's byte order, and the packed image's boot
// header with its word sum and one-bit shift.
#pragma once

#include <windows.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace vqmp3 {

inline constexpr std::size_t SECTION_HEADER_BYTES = 6;
inline constexpr std::size_t BOOT_HEADER_BYTES = 9;
inline constexpr BYTE END_MARKER[6] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
inline constexpr DWORD BOOT_HEADER_BASE = 512;
inline constexpr char RAW_VERSION_MARK[] = "Version";
// "Version" and four 16-bit words at the end of a raw image.
inline constexpr std::size_t RAW_VERSION_TRAILER_BYTES = 15;

// A character's value as a hexadecimal digit: above '9' its code minus 55,
// any other its code minus 48 (lower case is no digit here).
BYTE HexDigit(char c);
BYTE HexByte(const char* p);
WORD HexWord16(const char* p);
void HexToBytes(const char* p, std::size_t count, BYTE* out);

// The record whose byte-count digits start at `count` (in `text`) lies
// wholly inside the text, counts its address and checksum, and its checksum
// (the ones' complement of the byte sum) matches.
bool CheckRecordSum(std::string_view text, std::size_t count);

// The 6-byte section header of an S1 record in memory space `space` (the
// digit of the last S0; anything outside 1 to 4 when none). Byte 5 is left.
void WriteSectionHeader(BYTE* out, int space, WORD address, BYTE byteCount);

// The section stream of every S1 record into `out`, its length in `length`.
// False when a record is cut off by the end of the text, counts fewer than
// 3 bytes, fails its checksum, carries data that is no whole number of
// words, or the stream does not fit `out`.
[[nodiscard]] bool ParseSRecords(std::string_view text, std::span<BYTE> out, std::size_t& length);

// The four version words of the last S9 record (zeros when it does not
// count 0x0B bytes); the pairs stay as they are without one. False when an
// S9 record is cut off or fails its checksum.
[[nodiscard]] bool ReadSRecordVersion(std::string_view text, WORD first[2], WORD second[2]);
// The words behind "Version" at the end of a raw image; zeros without the
// trailer, also for an image shorter than it.
void ReadRawImageVersion(std::span<const BYTE> image, WORD first[2], WORD second[2]);

// Exchanges bytes 0 and 2 of every 3-byte group; false, with nothing
// changed, for a length that is not a multiple of 3.
[[nodiscard]] bool SwapWordBytes(std::span<BYTE> bytes);

// The word sum of the body plus the base, modulo 2^24.
DWORD BootHeaderSum(std::span<const BYTE> body);
// The body of `length` bytes at the start of `buffer` becomes the 9-byte
// header followed by the body shifted right by one bit; length grows by 9.
// False for a body that is no whole number of words or a buffer without
// 9 bytes of room behind it.
[[nodiscard]] bool AddBootHeader(std::span<BYTE> buffer, std::size_t& length);

}  // namespace vqmp3
