// Label volumes from scans: a scan's whole values kept as labels, stored as the bytes 1..255
// of a volume file with the table from each stored value back to its original one.
#pragma once

#include <string>
#include <vector>

#include "volume/label_table.h"
#include "volume/value_map.h"

// The distinct non-zero values of the scan, ascending, when every voxel holds a whole number
// (floats included) within the signed 64-bit range. With `only` (ascending) not empty, values
// outside it count as 0. False with "voxel (I, J, K) holds V, not a whole number" in *error
// otherwise; *labels then holds nothing.
bool GatherScanLabels(const scan &s, const std::vector<long long> &only, std::vector<long long> *labels,
                      std::string *error);

// How labels (ascending, at most 255) are stored: as themselves when all lie in 1..255, else as
// 1..N in ascending order. One entry per label, its stored value and its original one; the
// names and colours of `names` (keyed by original value, as ReadLabelTable gives them) where it
// has them.
label_table StoreLabels(const std::vector<long long> &labels, const label_table &names);

// Each voxel's stored value under `stored` (StoreLabels'), 0 for a value it has no entry for:
// the background, and the labels `only` left out.
void MapLabelsToBytes(const scan &s, const label_table &stored, unsigned char *out);
