// Tests of the value map: scans built in memory, no file format involved.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "volume/value_map.h"

namespace {

// Builds small scans and histograms in memory and checks the steps that lead from source values to
// bytes: the map itself, percentiles, Otsu's threshold, cropping, value histograms and the
// Hounsfield test. Scans come from make_scan, which copies typed values into the scan's raw bytes;
// the functions under test find the element type in the scan, so T must match the scan_type given,
// with one value per voxel, x fastest. Most tests are tables whose rows carry a reason that is
// printed on failure.
template <class T>
scan make_scan(scan_type type, int nx, int ny, int nz, const std::vector<T> &values)
{
    scan s;
    s.type = s.stored_type = type;
    s.nx = nx, s.ny = ny, s.nz = nz;
    s.data.resize(values.size() * sizeof(T));
    memcpy(s.data.data(), values.data(), s.data.size());
    return s;
}

// The two levels must differ, or the second count would replace the first.
byte_histogram two_levels(int low, uint64_t low_count, int high, uint64_t high_count)
{
    byte_histogram h;
    h.count[low] = low_count;
    h.count[high] = high_count;
    return h;
}

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

} // namespace

// Both directions of the map: value_to_byte rounds halves up and clamps; byte_to_value is its
// inverse at the bytes.
TEST(ValueMap, MapsValuesToBytesAndBack)
{
    struct Case {
        const char *why;
        double value, lo, hi;
        int byte;
    };
    const Case cases[] = {
        {"the low end", -1024, -1024, 3071, 0},
        {"the high end", 3071, -1024, 3071, 255},
        {"below the range clamps to 0", -3000, -1024, 3071, 0},
        {"above the range clamps to 255", 9000, -1024, 3071, 255},
        {"300 HU in a CT's range: (300 + 1024) * 255 / 4095 = 82.45", 300, -1024, 3071, 82},
        {"a half rounds up", 1, 0, 510, 1},
        {"just below a half rounds down", 0.999, 0, 510, 0},
        {"NaN is 0", nan_value, 0, 1, 0},
        {"+infinity is 255", inf_value, 0, 1, 255},
        {"an empty range maps everything to 0", 7, 5, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The scaled value is (value - lo) * 255 / (hi - lo). In 0..510, 1 gives 0.5 and goes up
        // to 1, while 0.999 gives 0.4995 and goes down to 0. The empty range would divide by zero
        // here, so it needs an answer of its own.
        EXPECT_EQ(ValueToByte(c.value, c.lo, c.hi), c.byte);
    }
    for (int b : {0, 1, 82, 128, 254, 255}) {
        SCOPED_TRACE(b);
        // A byte step is 4095 / 255, about 16.06, so most bytes have no whole number as their
        // value; rounding to the nearest byte has to absorb the floating-point error on the way
        // back.
        EXPECT_EQ(ValueToByte(ByteToValue(b, -1024, 3071), -1024, 3071), b);
    }
    EXPECT_DOUBLE_EQ(ByteToValue(255, -1024, 3071), 3071);
    EXPECT_DOUBLE_EQ(ByteToValue(51, 0, 500), 100);
}

TEST(ValueMap, PercentilesOfBytes)
{
    struct Case {
        const char *why;
        std::vector<unsigned char> values;
        int p1, p50, p99;
    };
    std::vector<unsigned char> ramp;
    for (int v = 0; v < 100; v++)
        ramp.push_back((unsigned char)v);
    std::vector<unsigned char> mostly_zero(1000, 0);
    // The 99th percentile of 1000 values is rank 990, and the 255 sits at rank 1000.
    mostly_zero[999] = 255;
    const Case cases[] = {
        {"one value", {77}, 77, 77, 77},
        {"0..99: the ranks 1, 50 and 99", ramp, 0, 49, 98},
        {"one bright voxel in 1000 is above the 99th percentile", mostly_zero, 0, 0, 0},
        {"two values", {0, 255}, 0, 0, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        byte_percentiles p = PercentilesOf(c.values.data(), c.values.size());
        EXPECT_EQ(p.p1, c.p1);
        EXPECT_EQ(p.p50, c.p50);
        EXPECT_EQ(p.p99, c.p99);
    }
}

// The same nearest ranks in the scan's own units, whatever the type; NaN is left out and the
// infinities sort at the ends.
TEST(ValueMap, PercentilesInSourceUnits)
{
    // After the loop below, 700 values are still air. Rank 990 is therefore the 290th tissue
    // value, 289 * 10 = 2890.
    std::vector<short> ct_like(1000, -1024);  // air
    for (int v = 0; v < 300; v++)
        ct_like[v] = (short)(v * 10);       // tissue 0..2990
    std::vector<float> spread;                // 0.5, 1.5, ..., 99.5: every value distinct
    for (int v = 0; v < 100; v++)
        spread.push_back(v + 0.5f);
    // Without the two NaNs six values remain, so the ranks are 1, 3 and 6: -infinity, the first
    // 2.5 and +infinity. Counting the NaNs would move the ranks.
    std::vector<double> with_specials = {nan_value, -inf_value, 1e-300, 2.5, 2.5, 1e300, inf_value, nan_value};
    std::vector<double> close = {1, 1 + 1e-12, 1 + 2e-12, 1 + 3e-12, 1e9};  // four in one bin of the first pass
    struct Case {
        const char *why;
        scan s;
        double p1, p50, p99;
    };
    const Case cases[] = {
        {"signed 16-bit, 70 % air: ranks 10, 500, 990", make_scan(SCAN_INT16, 10, 10, 10, ct_like), -1024, -1024,
         2890},
        {"floats, all distinct", make_scan(SCAN_FLOAT32, 10, 10, 1, spread), 0.5, 49.5, 98.5},
        {"NaN left out, infinities at the ends", make_scan(SCAN_FLOAT64, 8, 1, 1, with_specials), -inf_value, 2.5,
         inf_value},
        {"values closer than the first pass's bins", make_scan(SCAN_FLOAT64, 5, 1, 1, close), 1, 1 + 2e-12, 1e9},
        {"64-bit integers", make_scan<int64_t>(SCAN_INT64, 3, 1, 1, {-5000000000LL, 7, 5000000000LL}),
         -5000000000.0, 7, 5000000000.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        value_percentiles p;
        ASSERT_TRUE(ScanPercentiles(c.s, &p));
        // Compared exactly: a percentile is one of the scan's own values, not the centre or edge
        // of a bin.
        EXPECT_EQ(p.p1, c.p1);
        EXPECT_EQ(p.p50, c.p50);
        EXPECT_EQ(p.p99, c.p99);
    }
    value_percentiles p;
    // With nothing but NaN there is no value to rank, so the call reports failure.
    EXPECT_FALSE(ScanPercentiles(make_scan(SCAN_FLOAT32, 2, 1, 1, std::vector<float>(2, NAN)), &p));
}

TEST(ValueMap, OtsuThreshold)
{
    struct Case {
        const char *why;
        byte_histogram h;
        int threshold;
    };
    byte_histogram ramp_with_peaks;  // two bell-shaped peaks at 50 and 200 over a flat floor
    // Both peaks have a standard deviation of 10 (200 is twice its square). The floor of 10 leaves
    // no level empty, so there is no run of equal splits between the peaks as there is with two
    // bare levels.
    for (int v = 0; v < 256; v++)
        ramp_with_peaks.count[v] = 10 + (uint64_t)(1000 * std::exp(-(v - 50) * (v - 50) / 200.0)) +
                                   (uint64_t)(600 * std::exp(-(v - 200) * (v - 200) / 200.0));
    byte_histogram one_level;
    one_level.count[42] = 100;
    // The threshold belongs to the lower side. Levels 10 and 200 are parted equally well by each
    // threshold from 10 to 199, and the middle, 104.5, is cut to 104; for 0 and 255 the run is 0
    // to 254, which gives 127; for 99 and 100 only 99 is left.
    const Case cases[] = {
        {"two levels: the middle of the splits between them", two_levels(10, 500, 200, 100), 104},
        {"two neighbouring levels: the lower one", two_levels(99, 5, 100, 5), 99},
        {"0 and 255, any counts", two_levels(0, 1, 255, 1000), 127},
        {"two peaks: between them", ramp_with_peaks, 124},
        {"one level: nothing to split", one_level, -1},
        {"no values", byte_histogram(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(OtsuThreshold(c.h), c.threshold);
    }
}

TEST(ValueMap, CropKeepsABoxAndMovesTheOrigin)
{
    std::vector<unsigned short> values(4 * 3 * 2);
    for (size_t v = 0; v < values.size(); v++)
        values[v] = (unsigned short)(1000 + v);  // voxel (i, j, k) holds 1000 + i + 4 j + 12 k
    scan s = make_scan(SCAN_UINT16, 4, 3, 2, values);
    s.sx = 0.5f, s.sy = 2, s.sz = 3;
    s.origin[0] = 10, s.origin[1] = 20, s.origin[2] = 30;

    struct Case {
        const char *why;
        // Ranges are half open: lo is the first voxel kept and hi is one past the last, so equal
        // ends keep nothing.
        int lo[3], hi[3];
        const char *error;  // empty: cropped
    };
    const Case refused[] = {
        {"past the end", {0, 0, 0}, {5, 3, 2}, "the crop 0:5 along x reaches outside the grid's 0:4"},
        {"a negative start", {0, -1, 0}, {4, 3, 2}, "the crop -1:3 along y reaches outside the grid's 0:3"},
        {"an empty range", {0, 0, 1}, {4, 3, 1}, "the crop 1:1 along z keeps no voxel"},
        {"a reversed range", {3, 0, 0}, {1, 3, 2}, "the crop 3:1 along x keeps no voxel"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.why);
        scan t = s;
        std::string error;
        EXPECT_FALSE(CropScan(&t, c.lo, c.hi, &error));
        EXPECT_EQ(error, c.error);
        // A refused crop must leave the scan as it was, both its size and its voxels.
        EXPECT_EQ(t.nx, 4);
        EXPECT_EQ(t.data, s.data);
    }

    const int whole_lo[3] = {0, 0, 0}, whole_hi[3] = {4, 3, 2};
    scan whole = s;
    std::string error;
    ASSERT_TRUE(CropScan(&whole, whole_lo, whole_hi, &error));
    EXPECT_EQ(whole.data, s.data);

    const int lo[3] = {1, 2, 1}, hi[3] = {3, 3, 2};  // x 1..2, y 2, z 1
    ASSERT_TRUE(CropScan(&s, lo, hi, &error)) << error;
    EXPECT_EQ(s.nx, 2);
    EXPECT_EQ(s.ny, 1);
    EXPECT_EQ(s.nz, 1);
    std::vector<unsigned short> kept(2);
    ASSERT_EQ(s.data.size(), 4u);
    memcpy(kept.data(), s.data.data(), 4);
    // Voxels (1, 2, 1) and (2, 2, 1), which hold 1021 and 1022.
    EXPECT_EQ(kept, (std::vector<unsigned short>{1000 + 1 + 8 + 12, 1000 + 2 + 8 + 12}));
    // The origin follows the first voxel kept: along each axis it moves by lo times the voxel
    // size, here 1 * 0.5, 2 * 2 and 1 * 3.
    EXPECT_DOUBLE_EQ(s.origin[0], 10.5);
    EXPECT_DOUBLE_EQ(s.origin[1], 24);
    EXPECT_DOUBLE_EQ(s.origin[2], 33);

    // Turned axes: x runs along -y, y along +x, z along -z, so the first kept voxel lies at
    // the origin + 1 * 0.5 * (0, -1, 0) + 2 * 2 * (1, 0, 0) + 1 * 3 * (0, 0, -1).
    scan turned = whole;
    // The axes are the columns of this row-major matrix: x is (d[0], d[3], d[6]) = (0, -1, 0).
    // Taking the rows instead would put the origin at (6, 20.5, 27). The scan is a copy of whole
    // because s has already been cropped.
    const double d[9] = {0, 1, 0, -1, 0, 0, 0, 0, -1};
    memcpy(turned.direction, d, sizeof d);
    ASSERT_TRUE(CropScan(&turned, lo, hi, &error)) << error;
    EXPECT_DOUBLE_EQ(turned.origin[0], 14);
    EXPECT_DOUBLE_EQ(turned.origin[1], 19.5);
    EXPECT_DOUBLE_EQ(turned.origin[2], 27);
}

TEST(ValueMap, ValueHistogramBins)
{
    scan s = make_scan<float>(SCAN_FLOAT32, 8, 1, 1, {0, 0.24f, 0.25f, 0.5f, 1, -5, NAN, INFINITY});
    // 4 bins over 0..1: [0, .25) [.25, .5) [.5, .75) [.75, 1]; -5 below, +inf above, NaN out.
    EXPECT_EQ(ValueHistogram(s, 0, 1, 4), (std::vector<uint64_t>{3, 1, 1, 2}));
    EXPECT_EQ(ValueHistogram(s, 0, 1, 1), (std::vector<uint64_t>{7}));
}

TEST(ValueMap, HounsfieldRange)
{
    // Judged from the two ends of the range alone: the low end must reach down to air without
    // going absurdly far, and the high end must reach bone.
    EXPECT_TRUE(LooksLikeHounsfield(-1024, 3071));
    EXPECT_TRUE(LooksLikeHounsfield(-3024, 1500));
    EXPECT_FALSE(LooksLikeHounsfield(0, 4095));      // an MRI's or a CT's stored values
    EXPECT_FALSE(LooksLikeHounsfield(-1024, 100));   // no bone
    EXPECT_FALSE(LooksLikeHounsfield(-32768, 32767));  // a whole signed 16-bit range
}

namespace {

// The values at (x, y, z) of a 3 x 4 x 5 block: a spread over T's whole range (both ends
// included), with a NaN and an infinity where T has them.
template <class T>
T BlockValue(int x, int y, int z)
{
    const int i = x + 3 * (y + 4 * z);
    if (std::numeric_limits<T>::has_quiet_NaN && i == 7)
        return std::numeric_limits<T>::quiet_NaN();
    if (std::numeric_limits<T>::has_infinity && i == 8)
        return -std::numeric_limits<T>::infinity();
    if (i == 0)
        return std::numeric_limits<T>::lowest();
    if (i == 59)
        return std::numeric_limits<T>::max();
    const double lo = std::max<double>(std::numeric_limits<T>::lowest(), -40000.0);
    const double hi = std::min<double>(std::numeric_limits<T>::max(), 40000.0);
    return (T)(lo + (hi - lo) * ((i * 37) % 59) / 59.0);
}

// BlockValueRange and MapBlockToBytes on the block stored in `layout` (x fastest, z fastest,
// x reversed), against ValueToByte on each value.
template <class T>
void CheckLayouts(scan_type type)
{
    const int n[3] = {3, 4, 5};
    double want_lo = 0, want_hi = 0;
    bool any = false;
    for (int z = 0; z < n[2]; z++)
        for (int y = 0; y < n[1]; y++)
            for (int x = 0; x < n[0]; x++) {
                const double v = (double)BlockValue<T>(x, y, z);
                if (std::isfinite(v))
                    want_lo = any ? std::min(want_lo, v) : v, want_hi = any ? std::max(want_hi, v) : v, any = true;
            }
    struct Layout {
        const char *why;
        long long step[3];
        long long first;  // where (0, 0, 0) is stored
    };
    const Layout layouts[] = {
        {"x fastest", {1, 3, 12}, 0},
        {"z fastest, x slowest (a C-order [x, y, z] array)", {20, 5, 1}, 0},
        {"x reversed", {-1, 3, 12}, 2},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.why);
        std::vector<T> stored(60);
        for (int z = 0; z < n[2]; z++)
            for (int y = 0; y < n[1]; y++)
                for (int x = 0; x < n[0]; x++)
                    stored[l.first + x * l.step[0] + y * l.step[1] + z * l.step[2]] = BlockValue<T>(x, y, z);
        const value_block b = {stored.data() + l.first, type, {3, 4, 5}, {l.step[0], l.step[1], l.step[2]}};
        double lo, hi;
        ASSERT_TRUE(BlockValueRange(b, &lo, &hi));
        EXPECT_EQ(lo, want_lo);
        EXPECT_EQ(hi, want_hi);
        std::vector<unsigned char> bytes(60, 77);
        const long long out_step[3] = {1, 3, 12};
        MapBlockToBytes(b, lo, hi, bytes.data(), out_step);
        for (int i = 0; i < 60; i++)
            ASSERT_EQ(bytes[i], ValueToByte((double)BlockValue<T>(i % 3, i / 3 % 4, i / 12), lo, hi)) << "voxel " << i;
    }
}

} // namespace

// The range and the bytes of a block do not depend on its layout, nor on the way each type is
// read (a table for 8 and 16 bits, the formula for wider values).
TEST(ValueMap, BlocksInAnyLayoutMapAlike)
{
    CheckLayouts<int8_t>(SCAN_INT8);
    CheckLayouts<uint8_t>(SCAN_UINT8);
    CheckLayouts<int16_t>(SCAN_INT16);
    CheckLayouts<uint16_t>(SCAN_UINT16);
    CheckLayouts<int32_t>(SCAN_INT32);
    CheckLayouts<uint64_t>(SCAN_UINT64);
    CheckLayouts<float>(SCAN_FLOAT32);
    CheckLayouts<double>(SCAN_FLOAT64);
}
