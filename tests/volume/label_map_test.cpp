// Label volumes from scans: which values are labels, in every value type, and the bytes they
// are stored as.
#include "volume/label_map.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Lays the values out as one row of raw bytes, so value i becomes voxel (i, 0, 0), the position
// the error texts name. T has to be the C++ type that the scan type stands for, because the bytes
// are copied without conversion.
template <class T>
scan ScanOf(scan_type type, const std::vector<T> &values)
{
    scan s;
    s.type = s.stored_type = type;
    s.nx = (int)values.size(), s.ny = 1, s.nz = 1;
    s.data.resize(values.size() * sizeof(T));
    memcpy(s.data.data(), values.data(), s.data.size());
    return s;
}

} // namespace

TEST(LabelMap, WholeValuesOfEveryTypeAreLabels)
{
    struct label_case {
        const char *why;
        scan s;
        // An empty `only` sets no filter. With {5, 7, 8}, the voxels 5, 6, 7, 5, 900 give {5, 7}:
        // 8 is listed but in no voxel, and the second 5 adds nothing.
        std::vector<long long> only, labels;
        std::string error;  // empty: whole
    };
    // Labels must fit a signed 64-bit integer, so 2^63 is refused even where uint64_t holds it,
    // while -2^63 passes. That lowest value is spelled as a subtraction because
    // 9223372036854775808 is too large for a long long literal.
    const label_case cases[] = {
        {"signed 8-bit, the background left out", ScanOf<int8_t>(SCAN_INT8, {0, -128, 127, 0, -128}), {},
         {-128, 127}, ""},
        {"unsigned 64-bit up to the signed limit",
         ScanOf<uint64_t>(SCAN_UINT64, {9223372036854775807ULL, 1}), {}, {1, 9223372036854775807LL}, ""},
        {"unsigned 64-bit past it", ScanOf<uint64_t>(SCAN_UINT64, {1, 9223372036854775808ULL}), {}, {},
         "voxel (1, 0, 0) holds 9.2233720368547758e+18, not a whole number"},
        {"a float at -2^63 is whole", ScanOf<float>(SCAN_FLOAT32, {-9223372036854775808.0f}), {},
         {-9223372036854775807LL - 1}, ""},
        {"a float at 2^63 is past the range", ScanOf<float>(SCAN_FLOAT32, {9223372036854775808.0f}), {}, {},
         "voxel (0, 0, 0) holds 9.2233720368547758e+18, not a whole number"},
        {"an infinity", ScanOf<double>(SCAN_FLOAT64, {3, -INFINITY}), {}, {},
         "voxel (1, 0, 0) holds -inf, not a whole number"},
        {"a fraction after a run of one value", ScanOf<double>(SCAN_FLOAT64, {2, 2, 2, 2.25}), {}, {},
         "voxel (3, 0, 0) holds 2.25, not a whole number"},
        {"only the listed values", ScanOf<int32_t>(SCAN_INT32, {5, 6, 7, 5, 900}), {5, 7, 8}, {5, 7}, ""},
    };
    for (const label_case &c : cases) {
        SCOPED_TRACE(c.why);
        // The leftover 99 shows that the call replaces the caller's list, also on refusal, where
        // an empty list is expected.
        std::vector<long long> labels = {99};
        std::string error;
        EXPECT_EQ(GatherScanLabels(c.s, c.only, &labels, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(LabelMap, LabelsAreStoredAsThemselvesOrInAscendingOrder)
{
    label_table names;
    label_entry named;
    named.value = 300, named.name = "three hundred", named.named = true;
    names.entries = {named};
    struct store_case {
        const char *why;
        std::vector<long long> labels;
        std::vector<int> stored;
    };
    const store_case cases[] = {
        {"all in 1..255: as they are", {1, 7, 255}, {1, 7, 255}},
        {"one past 255: all renumbered", {1, 7, 256}, {1, 2, 3}},
        {"one below 1: all renumbered", {-1, 300}, {1, 2}},
    };
    for (const store_case &c : cases) {
        SCOPED_TRACE(c.why);
        const label_table t = StoreLabels(c.labels, names);
        std::vector<int> stored;
        for (size_t i = 0; i < t.entries.size(); i++) {
            stored.push_back(t.entries[i].stored);
            // Entries keep the order of the labels, so index i pairs an entry with its original
            // value even after renumbering.
            EXPECT_EQ(t.entries[i].value, c.labels[i]);
            EXPECT_EQ(t.entries[i].named, c.labels[i] == 300);
        }
        EXPECT_EQ(stored, c.stored);
    }
    // Values the table lacks (the background, those --only left out) are written as 0.
    const scan s = ScanOf<int32_t>(SCAN_INT32, {0, 300, 300, -1, 5, 0, -1});
    // The -1 forces renumbering: -1 is stored as 1 and 300 as 2. The 5 has no entry and becomes 0,
    // like the background.
    const label_table t = StoreLabels({-1, 300}, names);
    // Filled with 99, which no voxel maps to, so a byte left unwritten would show.
    std::vector<unsigned char> bytes(7, 99);
    MapLabelsToBytes(s, t, bytes.data());
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 2, 2, 1, 0, 0, 1}));
}
