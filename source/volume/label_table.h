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
