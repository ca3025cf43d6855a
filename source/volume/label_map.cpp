// Label volumes from scans: whole values gathered, numbered and mapped to bytes.
#include "volume/label_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace {

// The whole number a value holds: false for a fraction, NaN, an infinity or a magnitude past
// the signed 64-bit range.
template <class T>
bool WholeValue(T v, long long *out)
{
    if constexpr (std::is_floating_point<T>::value) {
        // 2^63 is exact in both float types; below it every whole float converts exactly.
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || std::floor(v) != v)
            return false;
    } else if constexpr (std::is_unsigned<T>::value && sizeof(T) == 8) {
        if (v > (T)9223372036854775807ULL)
            return false;
    }
    *out = (long long)v;
    return true;
}

bool Listed(const std::vector<long long> &only, long long v)
{
    return only.empty() || std::binary_search(only.begin(), only.end(), v);
}

} // namespace

bool GatherScanLabels(const scan &s, const std::vector<long long> &only, std::vector<long long> *labels,
                      std::string *error)
{
    labels->clear();
    const size_t n = (size_t)s.nx * s.ny * s.nz;
    std::unordered_set<long long> seen;
    bool whole = true;
    WithValues(s, [&](auto *v) {
        // Label volumes hold long runs of one value: a voxel like the last costs one comparison.
        // The first voxel's value is compared with 0, which is never gathered anyway.
        long long last = 0;
        for (size_t i = 0; i < n; i++) {
            long long x;
            if (!WholeValue(v[i], &x)) {
                const size_t row = (size_t)s.nx * s.ny;
                char text[160];
                snprintf(text, sizeof text, "voxel (%zu, %zu, %zu) holds %.17g, not a whole number", i % s.nx,
                         i % row / s.nx, i / row, (double)v[i]);
                *error = text;
                whole = false;
                return;
            }
            if (x == last)
                continue;
            last = x;
            if (x != 0 && Listed(only, x))
                seen.insert(x);
        }
    });
    if (!whole)
        return false;
    labels->assign(seen.begin(), seen.end());
    std::sort(labels->begin(), labels->end());
    return true;
}

label_table StoreLabels(const std::vector<long long> &labels, const label_table &names)
{
    const bool as_is = labels.empty() || (labels.front() >= 1 && labels.back() <= 255);
    label_table stored;
    for (size_t i = 0; i < labels.size(); i++) {
        label_entry e;
        for (const label_entry &t : names.entries)
            if (t.value == labels[i]) {
                e = t;
                break;
            }
        e.value = labels[i];
        e.stored = as_is ? (int)labels[i] : (int)i + 1;
        stored.entries.push_back(e);
    }
    return stored;
}

void MapLabelsToBytes(const scan &s, const label_table &stored, unsigned char *out)
{
    const size_t n = (size_t)s.nx * s.ny * s.nz;
    std::vector<long long> values;
    for (const label_entry &e : stored.entries)
        values.push_back(e.value);  // ascending, as StoreLabels leaves them
    WithValues(s, [&](auto *v) {
        long long last = 0;
        unsigned char last_byte = 0;  // voxels of value 0 are 0
        for (size_t i = 0; i < n; i++) {
            long long x = 0;
            WholeValue(v[i], &x);  // every value was checked whole when the labels were gathered
            if (x != last) {
                last = x;
                auto it = std::lower_bound(values.begin(), values.end(), x);
                last_byte = it != values.end() && *it == x ? (unsigned char)stored.entries[it - values.begin()].stored : 0;
            }
            out[i] = last_byte;
        }
    });
}
