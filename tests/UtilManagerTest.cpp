#include "UtilManager.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

TEST(UtilManagerToUpperCase, ChangesOnlyAsciiLetters) {
    UtilManager util;
    EXPECT_EQ(util.toUpperCase("15-mar-2022"), "15-MAR-2022");
    EXPECT_EQ(util.toUpperCase(std::string("caf\xc3\xa9\x80\xff", 6)),
              std::string("CAF\xc3\xa9\x80\xff", 6));
    EXPECT_EQ(util.toUpperCase(std::string("a\0b", 3)), std::string("A\0B", 3));
    EXPECT_EQ(util.toUpperCase(""), "");
}
