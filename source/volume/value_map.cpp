// A scan's values and the linear map to 0..255: range, percentiles, Otsu's threshold
// (N. Otsu, "A threshold selection method from gray-level histograms", 1979), cropping.
#include "volume/value_map.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/parallel.h"

namespace {

// The scan's values as a block: x fastest, then y, then z.
value_block DenseBlock(const scan &s)
{
    return {s.data.data(), s.type, {s.nx, s.ny, s.nz}, {1, s.nx, (long long)s.nx * s.ny}};
}

// The block's rows in storage order: each row runs along the axis of the smallest step
// (`along`), the rows of a slice along the next, and the slices along the one of the
// largest step, so that a block in any layout is read as it lies in memory. Calls
// f(slice, at, row) on the fill threads, one slice a unit, with the typed pointer to each
// row's first value and `at` that value's (x, y, z).
struct row_order {
    int along, across, slices;
};

row_order RowOrderOf(const value_block &b)
{
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3, [&](int p, int q) { return std::llabs(b.step[p]) < std::llabs(b.step[q]); });
    return {order[0], order[1], order[2]};
}

template <class F>
void ForEachBlockRow(const value_block &b, const row_order &o, F f)
{
    WithTypedValues(b.data, b.type, [&](auto *v) {
        ParallelFor(b.n[o.slices], [&](long long s) {
            for (long long r = 0; r < b.n[o.across]; r++) {
                long long at[3] = {0, 0, 0};
                at[o.slices] = s, at[o.across] = r;
                f(s, at, v + at[0] * b.step[0] + at[1] * b.step[1] + at[2] * b.step[2]);
            }
        });
    });
}

size_t VoxelCount(const scan &s) { return (size_t)s.nx * s.ny * s.nz; }

// Rank of percentile p of n values, 1-based: ceil(p% of n), at least 1.
uint64_t RankOf(int p, uint64_t n) { return std::max<uint64_t>(1, (p * n + 99) / 100); }

const int wanted_percentiles[3] = {1, 50, 99};

} // namespace

const char *ScanTypeName(scan_type type)
{
    switch (type) {
    case SCAN_UINT8: return "unsigned 8-bit integer";
    case SCAN_INT8: return "signed 8-bit integer";
    case SCAN_UINT16: return "unsigned 16-bit integer";
    case SCAN_INT16: return "signed 16-bit integer";
    case SCAN_UINT32: return "unsigned 32-bit integer";
    case SCAN_INT32: return "signed 32-bit integer";
    case SCAN_UINT64: return "unsigned 64-bit integer";
    case SCAN_INT64: return "signed 64-bit integer";
    case SCAN_FLOAT32: return "32-bit float";
    case SCAN_FLOAT64: return "64-bit float";
    }
    return "unknown";
}

size_t ScanTypeSize(scan_type type)
{
    switch (type) {
    case SCAN_UINT8: case SCAN_INT8: return 1;
    case SCAN_UINT16: case SCAN_INT16: return 2;
    case SCAN_UINT32: case SCAN_INT32: case SCAN_FLOAT32: return 4;
    case SCAN_UINT64: case SCAN_INT64: case SCAN_FLOAT64: return 8;
    }
    return 0;
}

bool BlockValueRange(const value_block &b, double *lo, double *hi)
{
    // Each slice's own range, then the slices' in order: the same result on any thread count.
    struct slice_range {
        bool any = false;
        double lo = 0, hi = 0;
    };
    const row_order o = RowOrderOf(b);
    const long long n = b.n[o.along], step = b.step[o.along];
    std::vector<slice_range> slices(std::max(0LL, b.n[o.slices]));
    ForEachBlockRow(b, o, [&](long long s, const long long *, auto *row) {
        slice_range &r = slices[s];
        using value = std::remove_const_t<std::remove_pointer_t<decltype(row)>>;
        if constexpr (std::is_integral<value>::value) {
            // Every integer is finite, and the conversion to double keeps their order: the
            // row's range in its own type, which the compiler vectorises along a unit step.
            if (n <= 0)
                return;
            value row_lo = row[0], row_hi = row[0];
            if (step == 1)
                for (long long x = 1; x < n; x++)
                    row_lo = std::min(row_lo, row[x]), row_hi = std::max(row_hi, row[x]);
            else
                for (long long x = 1; x < n; x++)
                    row_lo = std::min(row_lo, row[x * step]), row_hi = std::max(row_hi, row[x * step]);
            if (!r.any || (double)row_lo < r.lo)
                r.lo = (double)row_lo;
            if (!r.any || (double)row_hi > r.hi)
                r.hi = (double)row_hi;
            r.any = true;
            return;
        }
        for (long long x = 0; x < n; x++) {
            double v = (double)row[x * step];
            if (!std::isfinite(v))
                continue;
            if (!r.any || v < r.lo)
                r.lo = v;
            if (!r.any || v > r.hi)
                r.hi = v;
            r.any = true;
        }
    });
    slice_range all;
    for (const slice_range &r : slices) {
        if (!r.any)
            continue;
        all.lo = all.any ? std::min(all.lo, r.lo) : r.lo;
        all.hi = all.any ? std::max(all.hi, r.hi) : r.hi;
        all.any = true;
    }
    *lo = all.lo;
    *hi = all.hi;
    return all.any;
}

bool ScanValueRange(const scan &s, double *lo, double *hi) { return BlockValueRange(DenseBlock(s), lo, hi); }

size_t MapBlockToBytes(const value_block &b, double lo, double hi, unsigned char *out, const long long out_step[3])
{
    const row_order o = RowOrderOf(b);
    const long long n = b.n[o.along], step = b.step[o.along], out_along = out_step[o.along];
    // Values of 8 or 16 bits take their byte from a table of every value's, the same
    // ValueToByte gives: a lookup instead of a division and two comparisons each.
    std::vector<unsigned char> table;
    const long long offset = b.type == SCAN_INT8 ? 128 : b.type == SCAN_INT16 ? 32768 : 0;
    if (b.type == SCAN_INT8 || b.type == SCAN_UINT8 || b.type == SCAN_INT16 || b.type == SCAN_UINT16) {
        table.resize(b.type == SCAN_INT8 || b.type == SCAN_UINT8 ? 256 : 65536);
        for (size_t k = 0; k < table.size(); k++)
            table[k] = ValueToByte((double)((long long)k - offset), lo, hi);
    }
    std::vector<size_t> nans(std::max(0LL, b.n[o.slices]));
    ForEachBlockRow(b, o, [&](long long s, const long long *at, auto *row) {
        unsigned char *to = out + at[0] * out_step[0] + at[1] * out_step[1] + at[2] * out_step[2];
        using value = std::remove_const_t<std::remove_pointer_t<decltype(row)>>;
        if constexpr (std::is_integral<value>::value && sizeof(value) <= 2) {
            const unsigned char *byte = table.data() + offset;
            if (step == 1 && out_along == 1)
                for (long long x = 0; x < n; x++)
                    to[x] = byte[row[x]];
            else
                for (long long x = 0; x < n; x++)
                    to[x * out_along] = byte[row[x * step]];
            return;
        }
        size_t count = 0;
        for (long long x = 0; x < n; x++) {
            double v = (double)row[x * step];
            count += std::isnan(v);
            to[x * out_along] = ValueToByte(v, lo, hi);
        }
        nans[s] += count;
    });
    size_t total = 0;
    for (size_t n_nan : nans)
        total += n_nan;
    return total;
}

size_t MapToBytes(const scan &s, double lo, double hi, unsigned char *out)
{
    const value_block b = DenseBlock(s);
    return MapBlockToBytes(b, lo, hi, out, b.step);
}

bool CropScan(scan *s, const int lo[3], const int hi[3], std::string *error)
{
    const int dims[3] = {s->nx, s->ny, s->nz};
    for (int a = 0; a < 3; a++) {
        if (lo[a] < 0 || hi[a] > dims[a] || lo[a] >= hi[a]) {
            *error = "the crop " + std::to_string(lo[a]) + ":" + std::to_string(hi[a]) + " along " + "xyz"[a] +
                     (lo[a] >= hi[a] ? " keeps no voxel" : " reaches outside the grid's 0:" + std::to_string(dims[a]));
            return false;
        }
    }
    const size_t size = ScanTypeSize(s->type);
    const size_t row = (size_t)(hi[0] - lo[0]) * size;
    std::vector<unsigned char> kept(row * (hi[1] - lo[1]) * (hi[2] - lo[2]));
    unsigned char *out = kept.data();
    for (int k = lo[2]; k < hi[2]; k++)
        for (int j = lo[1]; j < hi[1]; j++, out += row)
            memcpy(out, &s->data[(((size_t)k * s->ny + j) * s->nx + lo[0]) * size], row);
    s->data.swap(kept);
    s->nx = hi[0] - lo[0];
    s->ny = hi[1] - lo[1];
    s->nz = hi[2] - lo[2];
    const float spacing[3] = {s->sx, s->sy, s->sz};
    for (int r = 0; r < 3; r++)  // the grid's axes point along the direction matrix's columns
        for (int a = 0; a < 3; a++)
            s->origin[r] += s->direction[3 * r + a] * (lo[a] * (double)spacing[a]);
    return true;
}

byte_histogram HistogramOf(const unsigned char *values, size_t n)
{
    byte_histogram h;
    for (size_t i = 0; i < n; i++)
        h.count[values[i]]++;
    return h;
}

byte_percentiles PercentilesOf(const byte_histogram &h)
{
    uint64_t n = 0;
    for (uint64_t c : h.count)
        n += c;
    int result[3];
    for (int p = 0; p < 3; p++) {
        uint64_t rank = RankOf(wanted_percentiles[p], n), seen = 0;
        int v = 0;
        for (; v < 255; v++) {
            seen += h.count[v];
            if (seen >= rank)
                break;
        }
        result[p] = v;
    }
    return {result[0], result[1], result[2]};
}

byte_percentiles PercentilesOf(const unsigned char *values, size_t n) { return PercentilesOf(HistogramOf(values, n)); }

// Two passes, so that no copy of the values is needed: the first counts them in fine bins
// and keeps each bin's extremes; a bin that holds a wanted rank and more than one distinct
// value is gathered in the second pass and the rank picked out of it. Infinities count at
// the ends of the order.
bool ScanPercentiles(const scan &s, value_percentiles *out)
{
    double lo, hi;
    ScanValueRange(s, &lo, &hi);  // none finite: every value is infinite, in the end bins
    const int bins = 1 << 16;  // integers of 16 bits or less get a bin each
    std::vector<uint64_t> count(bins + 2, 0);  // 0: -inf, 1..bins: finite, bins + 1: +inf
    std::vector<double> least(bins + 2, INFINITY), most(bins + 2, -INFINITY);
    const double scale = hi > lo ? bins / (hi - lo) : 0;
    auto bin_of = [&](double x) {
        if (x == -INFINITY)
            return 0;
        if (x == INFINITY)
            return bins + 1;
        return 1 + std::min(bins - 1, (int)((x - lo) * scale));
    };
    const size_t n = VoxelCount(s);
    uint64_t total = 0;
    WithValues(s, [&](auto *v) {
        for (size_t i = 0; i < n; i++) {
            double x = (double)v[i];
            if (std::isnan(x))
                continue;
            int b = bin_of(x);
            count[b]++;
            least[b] = std::min(least[b], x);
            most[b] = std::max(most[b], x);
            total++;
        }
    });
    if (total == 0)
        return false;
    double result[3];
    for (int p = 0; p < 3; p++) {
        uint64_t rank = RankOf(wanted_percentiles[p], total), seen = 0;
        int b = 0;
        while (seen + count[b] < rank)
            seen += count[b++];
        if (least[b] == most[b]) {
            result[p] = least[b];
            continue;
        }
        std::vector<double> in_bin;
        in_bin.reserve(count[b]);
        WithValues(s, [&](auto *v) {
            for (size_t i = 0; i < n; i++) {
                double x = (double)v[i];
                if (!std::isnan(x) && bin_of(x) == b)
                    in_bin.push_back(x);
            }
        });
        auto nth = in_bin.begin() + (rank - seen - 1);
        std::nth_element(in_bin.begin(), nth, in_bin.end());
        result[p] = *nth;
    }
    *out = {result[0], result[1], result[2]};
    return true;
}

int OtsuThreshold(const byte_histogram &h)
{
    // Between-class variance of the split at t, up to the constant factor 1/n^2:
    // w0 w1 (m0 - m1)^2 with w the class counts and m their means.
    double n = 0, sum = 0;
    int distinct = 0;
    for (int v = 0; v < 256; v++) {
        n += (double)h.count[v];
        sum += (double)v * h.count[v];
        distinct += h.count[v] > 0;
    }
    if (distinct < 2)
        return -1;
    double between[255];
    double w0 = 0, sum0 = 0, best = 0;
    for (int t = 0; t < 255; t++) {
        w0 += (double)h.count[t];
        sum0 += (double)t * h.count[t];
        double w1 = n - w0;
        between[t] = w0 > 0 && w1 > 0 ? w0 * w1 * std::pow(sum0 / w0 - (sum - sum0) / w1, 2) : 0;
        best = std::max(best, between[t]);
    }
    // The sums are exact integers, so equal splits give equal variances up to rounding.
    const double tie = best * (1 - 1e-12);
    int first = 0;
    while (between[first] < tie)
        first++;
    int last = first;
    while (last + 1 < 255 && between[last + 1] >= tie)
        last++;
    return (first + last) / 2;
}

std::vector<uint64_t> ValueHistogram(const scan &s, double lo, double hi, int bins)
{
    std::vector<uint64_t> count(bins > 0 ? bins : 0, 0);
    if (bins <= 0)
        return count;
    const double scale = hi > lo ? bins / (hi - lo) : 0;
    const size_t n = VoxelCount(s);
    WithValues(s, [&](auto *v) {
        for (size_t i = 0; i < n; i++) {
            double x = (double)v[i];
            if (std::isnan(x))
                continue;
            double b = (x - lo) * scale;  // -inf and +inf land in the end bins, as do values past lo..hi
            count[!(b > 0) ? 0 : b >= bins ? bins - 1 : (int)b]++;
        }
    });
    return count;
}

bool LooksLikeHounsfield(double lo, double hi) { return lo >= -3100 && lo <= -900 && hi >= 300; }
