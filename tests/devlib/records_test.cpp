/*
 * Fixes the binary layout of records and control codes shared with the driver and the player,
 * where a changed packing or number would break the exchange.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devlib/VqMp3.h"

namespace {

TEST(Records, PlayerIoControlsAreFunctions0x800To0x808OfDeviceType0x22) {
  const ULONG codes[] = {IOCTL_GET_STATUS,         IOCTL_SET_STATUS,        IOCTL_RECONFIGURE,
                         IOCTL_GET_PARENT_DEVICE,  IOCTL_REGISTER_CLIENT,   IOCTL_GET_CHILD_DEVICE,
                         IOCTL_GET_DEVICE_VERSION, IOCTL_GET_DEVICE_STATUS, IOCTL_GET_CHIP_ID};
  for (ULONG i = 0; i < 9; ++i) EXPECT_EQ(codes[i], PlayerIoControl(0x800 + i)) << i;
  // Function 0x807 sits two bits up, giving 0x201C, below device type 0x22 in the high word;
  // access and method bits are zero.
  EXPECT_EQ(IOCTL_GET_DEVICE_STATUS, 0x22201Cu);
}

TEST(Records, UserDataIsFourLittleEndianWordsInOrder) {
  const _USER_DATA claim{1, 0, 1, 0};
  BYTE bytes[sizeof claim];
  std::memcpy(bytes, &claim, sizeof claim);
  const BYTE expected[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
}

TEST(Records, CidHoldsItsEighteenAnswerBytesWithoutPadding) {
  BYTE answer[18];
  for (int i = 0; i < 18; ++i) answer[i] = static_cast<BYTE>(i + 1);
  _MMC_CID cid;
  std::memcpy(&cid, answer, sizeof cid);
  // The last two bytes, 0x11 and 0x12, read low byte first.
  EXPECT_EQ(cid.lastWord, 0x1211);
}

}  // namespace
