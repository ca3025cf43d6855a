// Label tables: every form users write read to the same entries, lines that cannot be read
// named by file and line, the tables found beside a scan, and the table a volume records.
#include "volume/label_table.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

// Binary mode keeps CR, LF and NUL bytes as given, which the line counts and the palette sizes
// depend on. An existing file is replaced, so a test can reuse one path for many cases. A failed
// ASSERT_NE returns from this helper only, not from the calling test.
void WriteFile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// "VALUE NAME R,G,B" per entry, "-" for a name or colour no table gave, "; " between.
std::string Describe(const label_table &t, bool stored = false)
{
    std::string out;
    for (const label_entry &e : t.entries) {
        if (!out.empty())
            out += "; ";
        // The stored byte goes in front of the original value: stored 1 for value 2001 starts
        // "1>2001".
        if (stored)
            out += std::to_string(e.stored) + ">";
        out += std::to_string(e.value) + " " + (e.named ? e.name : "-") + " ";
        out += e.coloured ? std::to_string(e.rgb[0]) + "," + std::to_string(e.rgb[1]) + "," + std::to_string(e.rgb[2])
                          : "-";
    }
    return out;
}

// A palette giving value v the colour (v, 255 - v, 7).
std::string Palette()
{
    std::string p(768, '\0');
    for (int v = 0; v < 256; v++) {
        // The three colour components lie in separate blocks of 256 bytes, not as triples. Value 3
        // has its red at byte 3, its green at 259 and its blue at 515, which gives (3, 252, 7).
        p[v] = (char)v;
        p[256 + v] = (char)(255 - v);
        p[512 + v] = 7;
    }
    return p;
}

} // namespace

TEST(LabelTable, ReadsEveryForm)
{
    struct form_case {
        const char *why, *name;
        std::string text, entries;
    };
    // Entries come out in ascending order of value, whatever the order in the text. An empty
    // quoted label leaves its entry unnamed. In the NRRD, 0.5 * 255 = 127.5 is rounded to 128, and
    // Segment1 on layer 1 is dropped, so its value 1 does not clash with Segment12's. The explicit
    // length of 2 keeps the NUL voxel in the text, and the Segment5 line after the blank line must
    // be taken as voxel data.
    const form_case cases[] = {
        {"a colour table with comments, colours and opacities; value 0 is the background", "colours.ctbl",
         "# Color table file\n# 3 values\n0 Background 0 0 0 0\n2 Liver 221 130 101 255\n1 Bone 241 214 145\n",
         "1 Bone 241,214,145; 2 Liver 221,130,101"},
        {"mricron's VALUE NAME CODE with CRLF line ends and a blank last line", "aal.nii.txt",
         "1 Precentral_L 2001\r\n2 Precentral_R 2002\r\n\r\n", "1 Precentral_L -; 2 Precentral_R -"},
        {"tab-separated VALUE NAME, names only", "jhu.txt", "0\tUnclassified\n1\tMiddle_cerebellar_peduncle\n",
         "1 Middle_cerebellar_peduncle -"},
        {"negative and large values, a UTF-8 byte-order mark, blanks before a comment", "big.txt",
         "\xEF\xBB\xBF-5 below\n   # note\n70000 far 1 2 3\n", "-5 below -; 70000 far 1,2,3"},
        {"ITK-SNAP's description file: quoted names with blanks", "snap.txt",
         "################################################\n"
         "# ITK-SnAP Label Description File\n"
         "# IDX   -R-  -G-  -B-  -A--  VIS MSH  LABEL\n"
         "################################################\n"
         "    0     0    0    0        0  0  0    \"Clear Label\"\n"
         "    1   255    0    0        1  1  1    \"Left hippocampus\"\n"
         "    7     0  128  255     0.50  1  0    \"\"\n",
         "1 Left hippocampus 255,0,0; 7 - 0,128,255"},
        {"a segmentation NRRD's fields, other layers left out, its voxels after the header", "seg.nrrd",
         std::string("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 1 1\nencoding: raw\n"
                     "Segment0_Color:=0.5 1 0\nSegment0_ID:=Segment_1\nSegment0_LabelValue:=3\n"
                     "Segment0_Layer:=0\nSegment0_Name:=tumour core\n"
                     "Segment1_Name:=other layer\nSegment1_LabelValue:=1\nSegment1_Layer:=1\n"
                     "Segment12_LabelValue:=1\nSegment12_Name:=vessels\n\n") +
             std::string("\x03\x00", 2) + "\nSegment5_Name:=not a field\n",
         "1 vessels -; 3 tumour core 128,255,0"},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.why);
        // The ending of the name is part of the input, but it does not settle the form alone: the
        // .txt cases hold both VALUE NAME lines and ITK-SNAP's, which only their content tells
        // apart.
        const std::string path = temp_path(c.name);
        WriteFile(path, c.text);
        label_table t;
        std::string error;
        ASSERT_TRUE(ReadLabelTable(path.c_str(), &t, &error)) << error;
        EXPECT_EQ(Describe(t), c.entries);
    }
    // The upper-case ending must be taken for a palette too. Read as text, the file would be
    // refused for its NUL byte, as the binary file in the next test is.
    const std::string lut = temp_path("palette.LUT");
    WriteFile(lut, Palette());
    label_table t;
    std::string error;
    ASSERT_TRUE(ReadLabelTable(lut.c_str(), &t, &error)) << error;
    ASSERT_EQ(t.entries.size(), 255u);  // 0 is the background
    // With value 0 left out, entry i holds value i + 1, so indices 0 and 254 are values 1 and 255.
    // The inner braces build a table of just these two for Describe.
    EXPECT_EQ(Describe({{t.entries[0], t.entries[254]}}), "1 - 1,254,7; 255 - 255,0,7");
}

TEST(LabelTable, NamesTheFileAndLineThatCannotBeRead)
{
    struct refusal {
        const char *why, *name;
        std::string text, error;  // after "PATH: "
    };
    const refusal cases[] = {
        {"a value that is not a whole number, CRLF lines counted", "a.txt", "1 one\r\n\r\n1.5 half\r\n",
         "line 3: the value '1.5' is not a whole number"},
        {"a value without a name", "b.txt", "4\n", "line 1: a value without a name"},
        {"a name with a blank in it reads as a second word", "c.txt", "1 Left Hippocampus\n",
         "line 1: after the name 'Left', 'Hippocampus' is not a whole number"},
        {"two numbers after the name", "d.txt", "1 a 2 3\n",
         "line 1: 2 words after the name: a line is VALUE NAME followed by nothing, a code, R G B or R G B A"},
        {"a colour past 255", "e.txt", "1 a 0 256 0\n",
         "line 1: the colour component '256' is not a whole number from 0 to 255"},
        {"an opacity past 255", "f.txt", "1 a 0 0 0 300\n", "line 1: the opacity '300' is not a whole number from 0 to 255"},
        {"a value given twice", "g.txt", "# t\n5 a\n5 b\n", "line 3: value 5 is given again (first on line 2)"},
        {"a value past 64 bits", "h.txt", "99999999999999999999 a\n",
         "line 1: the value '99999999999999999999' is not a whole number"},
        {"an unclosed quote", "i.txt", "1 0 0 0 1 1 1 \"open\n", "line 1: a quoted name without its closing quote"},
        {"an ITK-SNAP line short of its flags", "j.txt", "1 255 0 0 1 \"x\"\n",
         "line 1: an ITK-SNAP line is IDX R G B A VIS MSH \"LABEL\""},
        {"an ITK-SNAP opacity past 1", "k.txt", "1 255 0 0 2 1 1 \"x\"\n",
         "line 1: the opacity '2' is not a number from 0 to 1"},
        {"a binary file", "l.txt", std::string("\x01\x02\x00\x03\n", 5), "line 1: a NUL byte: not a text table"},
        {"a segment colour past 1", "m.nrrd", "NRRD0004\nSegment0_Color:=0.5 2 0\nSegment0_LabelValue:=1\n\n",
         "line 2: Segment0_Color is not three numbers from 0 to 1"},
        {"a segment without its value", "n.nrrd", "NRRD0004\nsizes: 1 1 1\nSegment3_Name:=x\n\n",
         "line 3: Segment3 has no Segment3_LabelValue"},
        {"two segments of one value", "o.nrrd",
         "NRRD0004\nSegment0_LabelValue:=2\nSegment1_LabelValue:=2\n\n",
         "line 3: value 2 is given again (first on line 2)"},
        {"a palette of another size", "p.lut", std::string(767, 'x'),
         "a palette of 767 bytes: a .lut palette holds 768 (256 reds, then 256 greens, then 256 blues)"},
        {"a palette too long", "q.lut", std::string(800, 'x'),
         "more than 768 bytes: a .lut palette holds 768 (256 reds, then 256 greens, then 256 blues)"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = temp_path(c.name);
        WriteFile(path, c.text);
        label_table t;
        std::string error;
        EXPECT_FALSE(ReadLabelTable(path.c_str(), &t, &error));
        // The whole message is compared, so both the path in front and the wording are fixed by
        // these cases.
        EXPECT_EQ(error, path + ": " + c.error);
    }
    label_table t;
    std::string error;
    // Nothing is written under this name, so the system's own text for a missing file is expected
    // after the path.
    const std::string missing = temp_path("missing.txt");
    EXPECT_FALSE(ReadLabelTable(missing.c_str(), &t, &error));
    EXPECT_EQ(error, missing + ": No such file or directory");
    // The name ends in .txt like a readable table; it is the kind of file that must refuse it,
    // with a message of the reader's own.
    const std::string dir = fresh_dir("table_dir.txt");
    EXPECT_FALSE(ReadLabelTable(dir.c_str(), &t, &error));
    EXPECT_EQ(error, dir + ": not a regular file");
}

TEST(LabelTable, FindsTheTablesOfAScan)
{
    const std::string dir = fresh_dir("scans");
    const std::string names = "1 one 9 9 9\n2 two\n";
    // The names give a colour to value 1 only. That leaves value 2 for the palette to colour, and
    // value 3 for the palette to add without a name.
    WriteFile(dir + "/atlas.nii.txt", names);
    WriteFile(dir + "/atlas.nii.lut", Palette());
    WriteFile(dir + "/named.txt", names);
    WriteFile(dir + "/coloured.lut", Palette());
    // This segmentation has both its own fields and a table beside it, so the case shows which one
    // wins. plain.nrrd below has a header without segment fields, which makes the search go on to
    // its .txt file.
    WriteFile(dir + "/seg.nrrd", "NRRD0004\nSegment0_LabelValue:=4\nSegment0_Name:=own\n\n");
    WriteFile(dir + "/seg.nrrd.txt", names);
    WriteFile(dir + "/plain.nrrd", "NRRD0004\nsizes: 1 1 1\n\n");
    WriteFile(dir + "/plain.nrrd.txt", names);
    // Value 1 keeps 9,9,9 from the names file although the palette says 1,254,7. The same result
    // is expected whichever of the two files was given.
    const std::string merged = "1 one 9,9,9; 2 two 2,253,7; 3 - 3,252,7";
    struct find_case {
        const char *why, *scan, *given;
        // The order is part of the result: a file given by the caller comes first, then the one
        // found beside it. With no file given, names come before the palette.
        std::vector<std::string> sources;
        // Only the beginning is compared, since a palette adds entries up to value 255.
        std::string start;  // of the entries
    };
    // The .nii and .nii.gz scans are not created, so their tables must be found from the scan's
    // name alone. A NRRD is different: it has to be opened to look for segment fields.
    const find_case cases[] = {
        {"names and palette beside a gzipped scan, the palette colouring what the names leave",
         "atlas.nii.gz", nullptr, {"atlas.nii.txt", "atlas.nii.lut"}, merged},
        {"a names file given, its palette beside it", "other.nii", "atlas.nii.txt",
         {"atlas.nii.txt", "atlas.nii.lut"}, merged},
        {"a palette given, its names beside it", "other.nii", "atlas.nii.lut", {"atlas.nii.lut", "atlas.nii.txt"},
         merged},
        {"a names file alone", "other.nii", "named.txt", {"named.txt"}, "1 one 9,9,9; 2 two -"},
        {"a palette alone", "other.nii", "coloured.lut", {"coloured.lut"}, "1 - 1,254,7; 2 - 2,253,7"},
        {"a segmentation's own fields before a table beside it", "seg.nrrd", nullptr, {"seg.nrrd"}, "4 own -"},
        {"a NRRD without segments: the table beside it", "plain.nrrd", nullptr, {"plain.nrrd.txt"},
         "1 one 9,9,9; 2 two -"},
        {"nothing beside the scan", "lonely.nii.gz", nullptr, {}, ""},
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string scan = dir + "/" + c.scan, given = c.given ? dir + "/" + c.given : "";
        label_table t;
        std::vector<std::string> sources;
        std::string error;
        // A null table argument means that none was given, which is not the same as an empty path.
        // The string `given` lives until the end of the loop body, so its pointer stays valid
        // through the call.
        ASSERT_TRUE(FindScanLabels(scan.c_str(), c.given ? given.c_str() : nullptr, &t, &sources, &error)) << error;
        std::vector<std::string> expected;
        for (const std::string &s : c.sources)
            expected.push_back(dir + "/" + s);
        EXPECT_EQ(sources, expected);
        EXPECT_EQ(Describe(t).substr(0, c.start.size()), c.start);
    }
    // A table that is found but cannot be read fails the search, with the table's path and line,
    // instead of counting as no table.
    WriteFile(dir + "/broken.nii.txt", "1 one\nx two\n");
    label_table t;
    std::vector<std::string> sources;
    std::string error;
    EXPECT_FALSE(FindScanLabels((dir + "/broken.nii.gz").c_str(), nullptr, &t, &sources, &error));
    EXPECT_EQ(error, dir + "/broken.nii.txt: line 2: the value 'x' is not a whole number");
}

TEST(LabelTable, DefaultsAreDecidedInOnePlace)
{
    label_table t;
    label_entry named;
    // This entry has a name but no colour, and the next one a colour but no name, so each makes
    // LabelFor fill in a different half.
    named.stored = 1, named.value = 2001, named.name = "Precentral_L", named.named = true;
    label_entry coloured;
    coloured.stored = 2, coloured.value = -4, coloured.rgb[0] = 10, coloured.coloured = true;
    t.entries = {named, coloured};
    unsigned char rgb[3];
    // The default colour is looked up by the original value 2001, not by the stored byte 1, so a
    // label keeps its colour when it is renumbered.
    PaletteColour(2001, rgb);
    label_entry e = LabelFor(t, 1);
    EXPECT_EQ(e.name, "Precentral_L");
    // Compared as vectors because EXPECT_EQ on two arrays would not compare their elements.
    EXPECT_EQ(std::vector<int>(e.rgb, e.rgb + 3), std::vector<int>(rgb, rgb + 3));
    // The made-up name uses the original value too: stored 2 stands for -4.
    EXPECT_EQ(LabelFor(t, 2).name, "label -4");
    EXPECT_EQ(LabelFor(t, 2).rgb[0], 10);
    // A stored byte without an entry stands for itself, both as the value and in the name.
    EXPECT_EQ(LabelFor(t, 7).name, "label 7");
    EXPECT_EQ(LabelFor(t, 7).value, 7);
    EXPECT_EQ(StoredValueOf(t, 2001), 1);
    // The reverse lookup tries the entries first. 7 is in none of them and byte 7 is not taken, so
    // it stands for itself. 1 is refused with 0 because that byte already means 2001, and 300
    // because it does not fit a byte.
    EXPECT_EQ(StoredValueOf(t, 7), 7);
    EXPECT_EQ(StoredValueOf(t, 1), 0);  // stored 1 stands for 2001
    EXPECT_EQ(StoredValueOf(t, 300), 0);
}

TEST(LabelTable, AVolumeRecordsItsTableBesideIt)
{
    const std::string dir = fresh_dir("recorded");
    label_table t;
    label_entry a;
    // The quotes and the backslash would end or garble a quoted name, so they must be escaped on
    // writing and restored on reading.
    a.stored = 1, a.value = 2001, a.name = "say \"hi\" \\ back", a.named = true, a.rgb[0] = 1, a.rgb[1] = 2,
    a.rgb[2] = 3, a.coloured = true;
    label_entry b;
    b.stored = 2, b.value = -7;
    label_entry c;
    // Named with an empty name, which is not the same as unnamed. Describe shows the difference:
    // "9000" followed by two blanks here, against "-7 - -" for the entry without a name.
    c.stored = 255, c.value = 9000, c.name = "", c.named = true;
    t.entries = {a, b, c};
    const std::string brain = dir + "/brain.vol";
    std::string name, error;
    // The table is written before brain.vol exists, and the listing shows that nothing else is
    // created. The name handed back has no directory, because the header refers to a file beside
    // the volume.
    ASSERT_TRUE(WriteVolumeLabels(brain.c_str(), t, &name, &error)) << error;
    EXPECT_EQ(name, "brain.vol.labels");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"brain.vol.labels"});
    const std::string header = "isoview volume\nsource: test\nline 3\nline 4\ndimensions 1 1 1\nspacing 1 1 1\n"
                               "type uchar\n";
    // The single byte after the header is the one voxel that "bytes 1" and the 1 x 1 x 1
    // dimensions announce.
    WriteFile(brain, header + "labels brain.vol.labels\nbytes 1\nend of header\n\x01");
    label_table got;
    ASSERT_TRUE(ReadVolumeLabels(brain.c_str(), &got, &error)) << error;
    EXPECT_EQ(Describe(got, true), "1>2001 say \"hi\" \\ back 1,2,3; 2>-7 - -; 255>9000  -");

    struct recorded_case {
        const char *why;
        std::string second_line, table, error;  // empty error: read, with no entries
    };
    const std::string at = dir + "/t.labels: line 2: ";
    // Faults in the table name two files: the table with its line, then the volume that led to it.
    const std::string of = " (the label table of '" + brain + "')";
    // Stored bytes and original values must both be unique, since lookups go in both directions. A
    // table of comments only is valid and has no entries. For a colour with two numbers the
    // message points at the word 'colour', not at the missing number.
    const recorded_case cases[] = {
        {"no labels line: no table", "encoding raw", "", ""},
        {"a labels line after CRLF conversion", "labels t.labels\r", "# x\n", ""},
        {"no file named", "labels ", "", "'" + brain + "': its labels line names no table file"},
        {"the file missing", "labels gone.labels", "",
         "'" + brain + "': its label table cannot be read: " + dir + "/gone.labels: No such file or directory"},
        {"a stored value past 255", "labels t.labels", "# x\n256 1\n",
         at + "a line is STORED VALUE [name \"NAME\"] [colour R G B], STORED from 1 to 255" + of},
        {"a stored value twice", "labels t.labels", "1 5\n1 6\n", at + "stored value 1 is given again (first on line 1)" + of},
        {"an original value twice", "labels t.labels", "1 5\n2 5\n", at + "value 5 is given again (first on line 1)" + of},
        {"a name twice", "labels t.labels", "# x\n1 5 name \"a\" name \"b\"\n",
         at + "'name' where name \"NAME\" or colour R G B (each once) was expected" + of},
        {"a short colour", "labels t.labels", "# x\n1 5 colour 1 2\n",
         at + "'colour' where name \"NAME\" or colour R G B (each once) was expected" + of},
    };
    for (const recorded_case &k : cases) {
        SCOPED_TRACE(k.why);
        // Rewritten for each case, including those whose header does not name it, so no table is
        // left over from the case before.
        WriteFile(dir + "/t.labels", k.table);
        WriteFile(brain, header + k.second_line + "\nbytes 1\nend of header\n\x01");
        label_table read;
        // The cases that succeed expect an empty text, and a refusal before them would otherwise
        // leave its message here.
        error.clear();
        EXPECT_EQ(ReadVolumeLabels(brain.c_str(), &read, &error), k.error.empty());
        EXPECT_EQ(error, k.error);
        EXPECT_TRUE(read.entries.empty());
    }
    // `got` still holds the three entries read from brain.vol, so finding it empty proves that the
    // call clears the table.
    EXPECT_TRUE(ReadVolumeLabels((dir + "/no.vol").c_str(), &got, &error));  // no volume: nothing recorded
    EXPECT_TRUE(got.entries.empty());
    const std::string pipe = dir + "/pipe.vol";  // read once, by the volume reader: never opened here
    // Opening a pipe for reading blocks until a writer comes, and none does here: an attempt to
    // open it would hang the test.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_TRUE(ReadVolumeLabels(pipe.c_str(), &got, &error));
    EXPECT_TRUE(got.entries.empty());
    // Written by the volume writer, under a name with a blank: the viewer's reader loads the
    // volume as the same volume without the line, and the table is found again.
    const std::string spaced = dir + "/my brain.vol", plain = dir + "/plain.vol";
    // This has to come before WriteVolume, which takes the name filled in here for its labels
    // line. That line must be read to its end, since one word would give only "my".
    ASSERT_TRUE(WriteVolumeLabels(spaced.c_str(), t, &name, &error)) << error;
    const std::vector<unsigned char> voxels = {0, 1, 2, 255, 0, 1, 2, 255};
    ASSERT_TRUE(WriteVolume(spaced.c_str(), "labels", voxels.data(), 2, 2, 2, 1, 1, 1, &error, nullptr, nullptr,
                            name.c_str())) << error;
    ASSERT_TRUE(WriteVolume(plain.c_str(), "labels", voxels.data(), 2, 2, 2, 1, 1, 1, &error)) << error;
    std::string loaded[2], bytes[2];
    // Index 0 is the volume with the labels line, index 1 the same voxels without it.
    for (int k = 0; k < 2; k++) {
        // The reader loads into shared state, so that is cleared before each read, and the bytes
        // are copied out before the next reset.
        reset_grid();
        loaded[k] = capture_stdout([&] { read_volume((k ? plain : spaced).c_str()); });
        // The first line of output holds the path, which differs between the two volumes; the rest
        // has to match.
        loaded[k] = loaded[k].substr(loaded[k].find('\n'));  // past "Reading NAME"
        bytes[k] = grid_bytes();
    }
    reset_grid();
    EXPECT_EQ(loaded[0], loaded[1]);
    EXPECT_EQ(bytes[0], bytes[1]);
    ASSERT_TRUE(ReadVolumeLabels(spaced.c_str(), &got, &error)) << error;
    EXPECT_EQ(Describe(got, true), "1>2001 say \"hi\" \\ back 1,2,3; 2>-7 - -; 255>9000  -");
    // A line break in the name would split the labels line in two and put a stray line into the
    // header.
    EXPECT_FALSE(WriteVolume(plain.c_str(), "labels", voxels.data(), 2, 2, 2, 1, 1, 1, &error, nullptr, nullptr,
                             "two\nlines"));
    EXPECT_EQ(error, "write_volume(): '" + plain + "': the label table's name does not fit one header line");

    // The limit applies to the file name without its directory. At 232 characters the name with
    // ".labels" has 239; one more is refused with an empty result and a message.
    EXPECT_EQ(VolumeLabelsName((dir + "/" + std::string(233, 'v')).c_str(), &error), "");
    EXPECT_NE(error.find("too long to name its label table beside it (at most 232 characters)"), std::string::npos)
        << error;
    EXPECT_EQ(VolumeLabelsName((dir + "/" + std::string(232, 'v')).c_str(), &error), std::string(232, 'v') + ".labels");
}
