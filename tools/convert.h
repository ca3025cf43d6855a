// Scans to volume files: reads NIfTI, NRRD, MetaImage and DICOM series through ITK's image IO.
// The values are mapped to unsigned 8 bits by value_map, which needs no ITK.
#pragma once

#include <string>

#include "volume/value_map.h"

// Reads filename, a NIfTI, NRRD or MetaImage file, a DICOM file holding a volume, or a
// directory holding a DICOM series, into *s. Returns false with a message that names the
// file and the problem in *error: unreadable, unsupported, truncated, fewer than three
// dimensions, more voxels than an int can index.
bool ReadScan(const char *filename, scan *s, std::string *error);
