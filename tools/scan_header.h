// Checks of a scan's header made before ITK reads the file: what ITK's NRRD and MetaImage
// readers would crash or spin on, and voxel data shorter than the header says, which they
// would size a buffer from first. Needs no ITK, so that it can be fuzzed on its own.
#pragma once

#include <string>
#include <vector>

// Reads the header of filename when it is a NRRD file (it begins "NRRD000"), a NIfTI-1 or
// NIfTI-2 file (by its header's size and magic, gzip-compressed or not) or a MetaImage (its
// name ends .mha or .mhd). Returns false with the reason in *why, without the file's name,
// for:
// - a NRRD header line longer than 512 characters, other than a comment, content or a
//   key:=value line, and a data file whose path would be longer than 512 characters;
// - a MetaImage key or value longer than 254 characters (the number lists excepted), an
//   NDims that is not a whole number from 1 to 32, a DimSize that is not NDims whole numbers
//   of 1 or more, an ElementNumberOfChannels below 1;
// - a data file name pattern (NAME%03d.raw MIN MAX STEP) other than one %d, %i or %u with
//   at most two digits of width, or one that names no file or more than 1,000,000;
// - a data file that is there but is not a regular file (a FIFO, a device, a directory),
//   looked up without being opened;
// - raw voxel data (in the file, in one data file, or summed over a LIST's or a pattern's
//   files) shorter than the header's sizes give, compressed data too short to hold them at
//   deflate's best ratio or shorter than a MetaImage's CompressedDataSize;
// - a NIfTI qform or sform entry that is not finite or past 1e15 in magnitude, an sform that
//   cannot be inverted, a pixdim that is not finite (or 0 for a voxel size), a vox_offset
//   that is not finite, below the header's end (352 bytes, 544 for NIfTI-2) or past the end
//   of an uncompressed file.
// Anything else, other formats included, is left to ITK: returns true.
bool CheckScanHeader(const char *filename, std::string *why);

// Every file the scan in filename reads: filename itself, then for a NRRD or MetaImage header
// its data files (one, each of a LIST, or each a NAME%d MIN MAX STEP pattern gives), beside the
// header unless absolute, whether or not they exist. A file that cannot be read, or of another
// format, is its only file.
std::vector<std::string> ScanFiles(const char *filename);
