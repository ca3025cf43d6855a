// What the volume file's tests share: the standard grid's bytes, the four lines after the
// spacing entry, and the fixture that empties the grid around each test.
#pragma once

#include <string>

#include "gtest/gtest.h"
#include "test_support.h"

inline std::string bytes_0_to_7() { return std::string("\0\1\2\3\4\5\6\7", 8); }

// Four trailing lines after the spacing entry, so that the data starts right after them.
inline const char trailing[] = "line 7\nline 8\nline 9\nline 10\n";

class ReadVolume : public testing::Test {
protected:
    void SetUp() override { reset_grid(); }
    void TearDown() override { reset_grid(); }
};
