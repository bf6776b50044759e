/*
 * Checks how an SMBError turns a code and an optional text into its message. A text given by the
 * caller wins; without one the message comes from a table of known codes, or shows the code in
 * hex. The remaining tests check that codes stay positive in 64 bits and that the throwing helper
 * passes on both values.
 */
#include "smb/smb_error.h"

#include <gtest/gtest.h>

#include "smb/smb_status.h"

using com_tobrant::SMBError;

namespace {

struct MessageCase {
  const char* name;
  int64_t code;
  const char* text;
  // A std::string, so that EXPECT_EQ with what() compares characters and not pointers.
  std::string expected;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.expected; }

class SMBErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SMBErrorMessage, GivesTheTableTextOrTheHexCode) {
  const MessageCase& c = GetParam();
  const SMBError error(c.code, c.text);
  EXPECT_EQ(error.what(), c.expected);
  EXPECT_EQ(error.code(), c.code);
}

// The code is printed at its full 64 bits, so -1 gives sixteen f digits while 0xC0000099 gives
// eight.
INSTANTIATE_TEST_SUITE_P(
    Codes, SMBErrorMessage,
    ::testing::Values(MessageCase{"access_denied", 0xC0000022, nullptr, "Access denied"},
                      MessageCase{"logon_failure", 0xC000006D, nullptr, "Logon failure"},
                      MessageCase{"bad_network_name", 0xC00000CC, nullptr, "Bad network name"},
                      MessageCase{"bad_user_id", 0x005B0002, nullptr, "Bad User Id"},
                      MessageCase{"object_not_found", 0xC0000225, nullptr, "The object was not found"},
                      MessageCase{"unknown_status", 0xC0000099, nullptr, "Unknown error code: c0000099"},
                      MessageCase{"unknown_minus_one", -1, nullptr, "Unknown error code: ffffffffffffffff"},
                      MessageCase{"custom_text_wins", 0xC0000022, "Custom text", "Custom text"},
                      MessageCase{"custom_text_for_minus_one", -1, "Invalid packet", "Invalid packet"}),
    [](const ::testing::TestParamInfo<MessageCase>& row) { return std::string(row.param.name); });

TEST(SMBError, StatusCodesCompareAsUnsigned32Bit) {
  const SMBError error(com_tobrant::status::kLogonFailure);
  EXPECT_GT(error.code(), 0);
  EXPECT_EQ(static_cast<uint32_t>(error.code()), 0xC000006Du);
  // Held in a signed 32-bit type, 0xC000006D would be negative and fail this comparison.
  EXPECT_EQ(error.code(), int64_t{0xC000006D});
}

TEST(SMBError, ThrowHelperRaisesTheCodeAndText) {
  try {
    com_tobrant::throwSMBError(-1, "Unsupported dialect");
    FAIL() << "no exception";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Unsupported dialect");
  }
}

}  // namespace
