// Label tables: what each stored value of a label volume stands for (its original value in the
// scan, its name and colour), read from the plain-text tables users have and recorded beside a
// volume file. A label's name and colour are decided here and nowhere else.
#pragma once

#include <string>
#include <vector>

// One label as every tool and the viewer show it.
struct label_entry {
    int stored = 0;            // the voxel value in the volume file, 1..255
    long long value = 0;       // the label's original value in the scan: how it is named on
                               // command lines, in messages, file names and the viewer
    std::string name;          // from the table, or "label V" (V = value)
    unsigned char rgb[3] = {0, 0, 0};  // from the table, or the fixed palette's colour
    bool named = false;        // name came from a table
    bool coloured = false;     // colour came from a table
};

// What a volume's labels stand for: entries for the stored values a table describes, in
// ascending stored value. Stored values without an entry stand for themselves (see LabelFor).
struct label_table {
    std::vector<label_entry> entries;
};

// The label of stored value `stored` (1..255): its table entry where there is one, with a
// missing name or colour filled in; otherwise value = stored, "label V" and the palette's colour.
label_entry LabelFor(const label_table &table, int stored);

// The fixed palette of distinguishable colours for labels that a table gives none; the same
// colour for the same original value in every tool.
void PaletteColour(long long value, unsigned char rgb[3]);

// The stored value of the label whose original value is `value`, or 0 when no stored value
// 1..255 stands for it.
int StoredValueOf(const label_table &table, long long value);

// The table recorded for a volume file (the `labels` line of its header naming a table file
// beside it). True with an empty table when the file records none; false with a message in
// *error when it records one that cannot be read.
bool ReadVolumeLabels(const char *volume_path, label_table *table, std::string *error);

// A table as users write it, keyed by original value: entries in ascending value, stored 0,
// value 0 (the background) left out. The form is told from the file itself:
// - a name ending ".lut" (any case): a palette of 768 bytes, 256 reds, then 256 greens, then 256
//   blues; the colour of value V at index V;
// - text beginning "NRRD": a segmentation's header, its SegmentN_Name, SegmentN_Color (three
//   fractions 0..1) and SegmentN_LabelValue fields (segments of a layer other than 0 left out);
// - other text, line by line (LF or CRLF; blank lines and lines beginning '#' skipped): a line
//   holding a double quote is ITK-SNAP's `IDX R G B A VIS MSH "LABEL"`; any other is
//   `VALUE NAME` followed by nothing, one number (mricron's code, ignored), `R G B` or
//   `R G B A` (colours 0..255).
// False with "FILE: line N: reason" (or "FILE: reason") in *error when any of it cannot be read.
bool ReadLabelTable(const char *path, label_table *table, std::string *error);

// The table for a scan: the file `given` (null: none given), else the scan's own segment fields
// when it is a NRRD holding them, else SCAN.txt and SCAN.lut beside the scan (SCAN: its path
// less a final ".gz", as aal.nii.gz has aal.nii.txt and aal.nii.lut). A names file and a
// palette of the same name (NAME.txt, NAME.lut) are read together, the palette colouring the
// labels the names file gives no colour. *sources receives the files read; with no table,
// true with an empty table and no sources.
bool FindScanLabels(const char *scan_path, const char *given, label_table *table, std::vector<std::string> *sources,
                    std::string *error);

// The table file recorded for the volume file at volume_path: its name beside it (the volume's
// own file name and ".labels"), which the volume's `labels` line gives. Empty with a message in
// *error when that name would not fit the header line or the file system.
std::string VolumeLabelsName(const char *volume_path, std::string *error);

// The recorded table's text: one line per entry, `STORED VALUE [name "NAME"] [colour R G B]`,
// the name's '"' and '\' escaped with '\'; a name or colour only where a table gave it.
std::string FormatVolumeLabels(const label_table &table);

// Writes FormatVolumeLabels' text to VolumeLabelsName's file beside the volume, whole or not
// at all; *name receives that name, for the volume's `labels` line.
bool WriteVolumeLabels(const char *volume_path, const label_table &table, std::string *name, std::string *error);
