// The node identifier derived from the machine identifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "p2p/util/device_identifier.h"

namespace {

// "8-4-4-4-12" upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isUpperUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(DeviceIdentifier, UpperCaseUuidStableAndNotTheMachineId) {
  const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string id = deviceIdentifierFrom(machine + "\n");
  EXPECT_TRUE(isUpperUuid(id)) << id;
  EXPECT_EQ(deviceIdentifierFrom(machine), id);
  EXPECT_EQ(deviceIdentifierFrom("3D1219C7C4C5404AAA1F6D2A48ADFDA4"), id);  // case of the file does not matter
  EXPECT_NE(deviceIdentifierFrom("3d1219c7c4c5404aaa1f6d2a48adfda5"), id);
  std::string bare = id;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  EXPECT_NE(bare, "3D1219C7C4C5404AAA1F6D2A48ADFDA4");
}

TEST(DeviceIdentifier, EmptyWhenThereIsNoMachineIdentifier) {
  for (const char* bad : {"", "short", "3d1219c7c4c5404aaa1f6d2a48adfdzz", "3d1219c7c4c5404aaa1f6d2a48adfda4ff"})
    EXPECT_EQ(deviceIdentifierFrom(bad), "") << bad;
}

TEST(DeviceIdentifier, ThisMachine) {
  const std::string id = deviceIdentifier();
  // Either this machine has an identifier (then it is a UUID and stable) or none.
  if (!id.empty()) {
    EXPECT_TRUE(isUpperUuid(id)) << id;
    EXPECT_EQ(deviceIdentifier(), id);
  }
}

}  // namespace
