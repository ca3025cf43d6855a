// Label tables: defaults, lookups, and the table a volume file records.
#include "volume/label_table.h"

#include <cstdio>

// Twenty colours far apart in hue and lightness, so neighbouring labels stay told apart; a
// value past them cycles.
static const unsigned char palette[20][3] = {
    {230, 25, 75},  {60, 180, 75},   {255, 225, 25}, {0, 130, 200},   {245, 130, 48},
    {145, 30, 180}, {70, 240, 240},  {240, 50, 230}, {210, 245, 60},  {250, 190, 212},
    {0, 128, 128},  {220, 190, 255}, {170, 110, 40}, {255, 250, 200}, {128, 0, 0},
    {170, 255, 195}, {128, 128, 0},  {255, 215, 180}, {0, 0, 128},    {128, 128, 128},
};

void PaletteColour(long long value, unsigned char rgb[3])
{
    long long n = (long long)(sizeof palette / sizeof palette[0]);
    long long i = ((value - 1) % n + n) % n;
    for (int c = 0; c < 3; c++) rgb[c] = palette[i][c];
}

label_entry LabelFor(const label_table &table, int stored)
{
    label_entry e;
    e.stored = stored;
    e.value = stored;
    for (const label_entry &t : table.entries)
        if (t.stored == stored) {
            e = t;
            break;
        }
    if (!e.named) e.name = "label " + std::to_string(e.value);
    if (!e.coloured) PaletteColour(e.value, e.rgb);
    return e;
}

int StoredValueOf(const label_table &table, long long value)
{
    for (const label_entry &t : table.entries)
        if (t.value == value) return t.stored;
    // A stored value without an entry stands for itself.
    if (value < 1 || value > 255) return 0;
    for (const label_entry &t : table.entries)
        if (t.stored == value) return 0;
    return (int)value;
}

bool ReadVolumeLabels(const char *, label_table *table, std::string *)
{
    table->entries.clear();
    return true;
}
