// Label tables: defaults, lookups, the forms users write them in, and the table a volume file
// records beside it.
#include "volume/label_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/output_file.h"
#include "volume/volume_internal.h"

// Twenty colours far apart in hue and lightness, so neighbouring labels stay told apart; a
// value past them cycles.
static const unsigned char palette[20][3] = {
    {230, 25, 75},  {60, 180, 75},   {255, 225, 25}, {0, 130, 200},   {245, 130, 48},
    {145, 30, 180}, {70, 240, 240},  {240, 50, 230}, {210, 245, 60},  {250, 190, 212},
    {0, 128, 128},  {220, 190, 255}, {170, 110, 40}, {255, 250, 200}, {128, 0, 0},
    {170, 255, 195}, {128, 128, 0},  {255, 215, 180}, {0, 0, 128},    {128, 128, 128},
};

// Colours repeat every 20 values starting from value 1: 1 and 21 both take row 0, 20 takes row 19.
// Callers pass the original value, so a label keeps its default colour however it is stored.
void PaletteColour(long long value, unsigned char rgb[3])
{
    long long n = (long long)(sizeof palette / sizeof palette[0]);
    // A C++ remainder keeps the sign of its dividend, so n is added and the remainder taken again
    // to stay in 0..19. Value -3 gives -4, then 16; value 0 gives -1, then 19.
    long long i = ((value - 1) % n + n) % n;
    for (int c = 0; c < 3; c++) rgb[c] = palette[i][c];
}

// Starts from an entry that stands for itself, lets a table entry replace it, then fills in only
// what is still missing. The named and coloured flags are left false for defaults, so a caller can
// still tell them from given ones.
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
    // The default name uses the original value, not the byte: an entry stored as 3 for value 1007
    // becomes "label 1007" and takes palette row 1006 % 20 = 6.
    if (!e.named) e.name = "label " + std::to_string(e.value);
    if (!e.coloured) PaletteColour(e.value, e.rgb);
    return e;
}

// The reverse lookup, from original value to byte; 0 means that no stored value stands for it.
int StoredValueOf(const label_table &table, long long value)
{
    for (const label_entry &t : table.entries)
        if (t.value == value) return t.stored;
    // A stored value without an entry stands for itself.
    if (value < 1 || value > 255) return 0;
    // A byte the table already uses for another label cannot also stand for itself. With one entry
    // storing 1007 as 1, asking for value 1 gives 0, while asking for 2 gives 2.
    for (const label_entry &t : table.entries)
        if (t.stored == value) return 0;
    return (int)value;
}

namespace {

// A table is a few kilobytes; a scan given by mistake is refused before it is read whole.
const size_t text_limit = (size_t)16 << 20;
const size_t palette_bytes = 768;  // 256 reds, 256 greens, 256 blues

// With any_case only the letters of s are folded, and only ASCII ones, so the suffix must be
// passed in lower case.
bool EndsWith(const std::string &s, const char *suffix, bool any_case)
{
    const size_t n = strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char a = s[s.size() - n + i], b = suffix[i];
        if (any_case && a >= 'A' && a <= 'Z')
            a = (char)(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

bool IsRegularFile(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts; a path that is missing or
    // cannot be examined gives false, just as a directory does.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The start of a NRRD is its header, which ends at the first blank line: of a scan with its
// voxels attached only that much is read.
bool HeaderComplete(const std::string &text)
{
    // The second pattern finds the blank line of a CRLF header, whose end reads \r\n\r\n. Text
    // shorter than four bytes fails the comparison, so an empty buffer is simply incomplete.
    return text.compare(0, 4, "NRRD") == 0 &&
           (text.find("\n\n") != std::string::npos || text.find("\n\r\n") != std::string::npos);
}

// The file's bytes, up to one past `limit` (the caller refuses a longer file), or a NRRD's up
// to its header's end.
bool ReadText(const std::string &path, size_t limit, std::string *text, std::string *error)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return Fail(error, "%s: %s", path.c_str(), strerror(errno));
    struct stat st;
    // fstat asks about the file already open, so the answer holds for the bytes read below even if
    // the path is replaced meanwhile.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or a device may never end
        fclose(f);
        return Fail(error, "%s: not a regular file", path.c_str());
    }
    text->clear();
    char chunk[65536];
    size_t n;
    // The request is capped so that the text can reach limit + 1 bytes but no more: with a limit
    // of 768, a 1000-byte file yields 769, which tells the caller it is too long. A NRRD's text
    // can run past its header by the rest of the last chunk, so its reader must stop at the blank
    // line itself.
    while (text->size() <= limit && !HeaderComplete(*text) &&
           (n = fread(chunk, 1, std::min(sizeof chunk, limit + 1 - text->size()), f)) > 0)
        text->append(chunk, n);
    // The error flag belongs to the stream and must be read before fclose ends it. A short count
    // from fread alone does not tell an error from the end of the file.
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed)
        return Fail(error, "%s: %s", path.c_str(), strerror(EIO));
    return true;
}

// A text table's bytes: more than text_limit is a scan or other file given by mistake.
bool ReadTableText(const std::string &path, std::string *text, std::string *error)
{
    if (!ReadText(path, text_limit, text, error))
        return false;
    // A NRRD whose header was completed by the same chunk that crossed the limit is still
    // accepted, since only its header matters.
    if (text->size() > text_limit && !HeaderComplete(*text))
        return Fail(error, "%s: more than %zu MB: not a label table", path.c_str(), text_limit >> 20);
    return true;
}

// The lines of a text, without their LF or CRLF; a UTF-8 byte-order mark before the first
// is dropped.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A final line break adds no empty line, but empty lines in between are kept, so index + 1 is
    // the line number an editor shows: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The text is held without its quotes, so the flag is what tells the name "12" from the number 12,
// and an empty quoted name from no word.
struct token {
    std::string text;
    bool quoted = false;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Splits a line at blanks; a double quote at a word's start begins one token that runs to the
// next quote, blanks included (with `escapes`, \" and \\ inside it stand for " and \).
bool SplitWords(const std::string &line, bool escapes, std::vector<token> *words, std::string *why)
{
    words->clear();
    size_t i = 0;
    while (true) {
        while (i < line.size() && IsBlank(line[i]))
            i++;
        if (i == line.size())
            return true;
        token t;
        if (line[i] == '"') {
            t.quoted = true;
            // Steps past the opening quote, then takes characters up to the closing one; reaching
            // the end of the line first is an error, so a quoted name cannot span lines.
            for (i++;; i++) {
                if (i == line.size()) {
                    *why = "a quoted name without its closing quote";
                    return false;
                }
                if (line[i] == '"')
                    break;
                // The backslash is skipped and the next character taken as it is, whichever it is,
                // so an escaped quote does not end the token.
                if (escapes && line[i] == '\\' && i + 1 < line.size())
                    i++;
                t.text += line[i];
            }
            i++;
            // Refuses "Liver"2 rather than splitting it in two, which would shift the count of
            // words the line readers rely on.
            if (i < line.size() && !IsBlank(line[i])) {
                *why = "text right after a quoted name's closing quote";
                return false;
            }
        } else {
            // A quote in the middle of a bare word is an ordinary character: 5"x is one unquoted
            // token.
            while (i < line.size() && !IsBlank(line[i]))
                t.text += line[i++];
        }
        words->push_back(t);
    }
}

// Accepts an optional sign and decimal digits, nothing else, and refuses quoted tokens so that a
// name made of digits is not taken for a value. *v is meaningful only when this returns true.
bool WholeNumber(const token &t, long long *v)
{
    if (t.quoted || t.text.empty())
        return false;
    const char *p = t.text.c_str();
    if (*p == '+' || *p == '-')
        p++;
    if (!IsDigit(*p))
        return false;
    for (const char *q = p; *q; q++)
        if (!IsDigit(*q))
            return false;
    // strtoll reports a number out of range through errno alone and does not clear it on success,
    // so it is zeroed first. 9223372036854775808, one past the largest, is refused.
    errno = 0;
    *v = strtoll(t.text.c_str(), nullptr, 10);
    return errno == 0;
}

bool RealNumber(const token &t, double *v)
{
    if (t.quoted || t.text.empty())
        return false;
    char *end = nullptr;
    *v = strtod(t.text.c_str(), &end);
    // The whole token must be consumed, and isfinite drops the "inf" and "nan" that strtod
    // accepts, as well as a number too large such as 1e999.
    return *end == '\0' && std::isfinite(*v);
}

// Three colour components 0..255 from words[at..at+2]; *why names the first that is not one.
bool ReadColour(const std::vector<token> &words, size_t at, label_entry *e, std::string *why)
{
    // The caller must have checked that words reaches at + 2. On failure some of rgb may already
    // be changed, but coloured stays unset and the readers give up the whole table.
    for (int c = 0; c < 3; c++) {
        long long v;
        if (!WholeNumber(words[at + c], &v) || v < 0 || v > 255) {
            *why = "the colour component '" + words[at + c].text + "' is not a whole number from 0 to 255";
            return false;
        }
        e->rgb[c] = (unsigned char)v;
    }
    e->coloured = true;
    return true;
}

// Entries by value, each value once: a value given twice is an error naming both lines.
struct entries_by_value {
    // Both maps are keyed by original value and always hold the same keys; the ordered map is what
    // gives the entries out in ascending order.
    std::map<long long, label_entry> entries;
    std::map<long long, size_t> lines;

    // Changes nothing when the value is already present, so the first entry and its line number
    // stand.
    bool Add(const label_entry &e, size_t line, std::string *why)
    {
        auto it = lines.find(e.value);
        if (it != lines.end()) {
            *why = "value " + std::to_string(e.value) + " is given again (first on line " +
                   std::to_string(it->second) + ")";
            return false;
        }
        lines[e.value] = line;
        entries[e.value] = e;
        return true;
    }

    // Ascending value, the background left out.
    void Into(label_table *table) const
    {
        // Value 0 is accepted by Add and checked for duplicates like the others, and is dropped
        // only here.
        table->entries.clear();
        for (const auto &kv : entries)
            if (kv.first != 0)
                table->entries.push_back(kv.second);
    }
};

// One line of the text forms, told apart by a double quote (ITK-SNAP's) or its count of
// numbers after the name.
bool ReadTextLine(const std::vector<token> &words, label_entry *e, std::string *why)
{
    // One quoted word anywhere commits the line to the ITK-SNAP form, so in a plain line the name
    // cannot be quoted to hold blanks.
    const bool snap = std::any_of(words.begin(), words.end(), [](const token &t) { return t.quoted; });
    if (snap) {
        // The words by position, for 1 255 0 0 1 1 1 "Liver": value 1, colour 255 0 0, opacity 1,
        // two flags, name. The exact count makes the fixed indices below valid.
        if (words.size() != 8 || !words[7].quoted) {
            *why = "an ITK-SNAP line is IDX R G B A VIS MSH \"LABEL\"";
            return false;
        }
        for (size_t i = 0; i < 7; i++)
            if (words[i].quoted) {
                *why = "an ITK-SNAP line is IDX R G B A VIS MSH \"LABEL\"";
                return false;
            }
        double alpha;
        long long vis, msh;
        if (!WholeNumber(words[0], &e->value)) {
            *why = "the index '" + words[0].text + "' is not a whole number";
            return false;
        }
        if (!ReadColour(words, 1, e, why))
            return false;
        // Opacity and the two flags are checked so that a malformed line is refused, then dropped,
        // as nothing stores them in the entry.
        if (!RealNumber(words[4], &alpha) || alpha < 0 || alpha > 1) {
            *why = "the opacity '" + words[4].text + "' is not a number from 0 to 1";
            return false;
        }
        if (!WholeNumber(words[5], &vis) || !WholeNumber(words[6], &msh) || vis < 0 || vis > 1 || msh < 0 ||
            msh > 1) {
            *why = "the visibility flags '" + words[5].text + " " + words[6].text + "' are not 0 or 1";
            return false;
        }
        e->name = words[7].text;
        // An empty label counts as no name, so LabelFor supplies its default instead of showing a
        // blank.
        e->named = !e->name.empty();
        return true;
    }
    // words holds at least one token here, because ReadTextTable skips lines that are blank or
    // comments.
    if (!WholeNumber(words[0], &e->value)) {
        *why = "the value '" + words[0].text + "' is not a whole number";
        return false;
    }
    if (words.size() < 2) {
        *why = "a value without a name";
        return false;
    }
    e->name = words[1].text;
    e->named = true;
    // Cannot wrap below zero, since a line of fewer than two words was refused above. "17 Putamen
    // 12 48 255" leaves 3, a colour; with a further 0 it leaves 4, a colour and an opacity; "17
    // Putamen" leaves 0.
    const size_t numbers = words.size() - 2;
    // A bare name of two words ends here too: in "3 left kidney" the word kidney is read as the
    // code and refused with a message.
    if (numbers == 1) {
        long long code;  // mricron's code: read, not used
        if (WholeNumber(words[2], &code))
            return true;
        *why = "after the name '" + e->name + "', '" + words[2].text + "' is not a whole number";
        return false;
    }
    if (numbers == 3 || numbers == 4) {
        if (!ReadColour(words, 2, e, why))
            return false;
        long long alpha;
        // Opacity here runs from 0 to 255, unlike the 0 to 1 of the quoted form, and is likewise
        // checked and dropped.
        if (numbers == 4 && (!WholeNumber(words[5], &alpha) || alpha < 0 || alpha > 255)) {
            *why = "the opacity '" + words[5].text + "' is not a whole number from 0 to 255";
            return false;
        }
        return true;
    }
    if (numbers != 0) {
        *why = std::to_string(numbers) +
               " words after the name: a line is VALUE NAME followed by nothing, a code, R G B or R G B A";
        return false;
    }
    return true;
}

bool ReadTextTable(const std::string &path, const std::string &text, label_table *table, std::string *error)
{
    entries_by_value got;
    const std::vector<std::string> lines = SplitLines(text);
    std::vector<token> words;
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string &line = lines[n];
        // Blanks before the # are allowed, so an indented comment is skipped as well.
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first]))
            first++;
        if (first == line.size() || line[first] == '#')
            continue;
        label_entry e;
        std::string why;
        // The number readers work on C strings, which end at a NUL, so a word of 12, a NUL and
        // more bytes would otherwise pass as 12.
        if (line.find('\0') != std::string::npos)
            why = "a NUL byte: not a text table";
        // The steps run in this order and stop at the first failure, each leaving its reason in
        // why. The table is filled only after every line has passed, so a bad line leaves it as
        // the caller gave it.
        if (!why.empty() || !SplitWords(line, false, &words, &why) || !ReadTextLine(words, &e, &why) ||
            !got.Add(e, n + 1, &why))
            return Fail(error, "%s: line %zu: %s", path.c_str(), n + 1, why.c_str());
    }
    got.Into(table);
    return true;
}

bool ReadPalette(const std::string &path, label_table *table, std::string *error)
{
    std::string bytes;
    if (!ReadText(path, palette_bytes, &bytes, error))
        return false;
    // ReadText stops at 769 bytes, so the true size of a longer file is unknown; the message then
    // says "more than 768", and otherwise gives the exact size.
    if (bytes.size() != palette_bytes)
        return Fail(error, "%s: %s %zu bytes: a .lut palette holds %zu (256 reds, then 256 greens, then 256 blues)",
                    path.c_str(), bytes.size() > palette_bytes ? "more than" : "a palette of",
                    std::min(bytes.size(), palette_bytes), palette_bytes);
    table->entries.clear();
    // Starts at 1 because 0 is the background. The colours lie in planes, not triples: value 1
    // takes bytes 1, 257 and 513. The entries get colours but no names.
    for (int v = 1; v < 256; v++) {
        label_entry e;
        e.value = v;
        for (int c = 0; c < 3; c++)
            e.rgb[c] = (unsigned char)bytes[256 * c + v];
        e.coloured = true;
        table->entries.push_back(e);
    }
    return true;
}

// SegmentN_Name, SegmentN_Color and SegmentN_LabelValue, as segmentation NRRDs carry them in
// `key:=value` lines; other fields are the scan's own.
bool ReadNrrdSegments(const std::string &path, const std::string &text, label_table *table, std::string *error)
{
    // Gathers the fields of one segment, which may come in any order and on separate lines;
    // has_value is kept apart because 0 is itself a possible value.
    struct segment {
        label_entry e;
        bool has_value = false;
        long long layer = 0;
        size_t line = 0;  // where it is first mentioned
    };
    std::map<long long, segment> segments;
    const std::vector<std::string> lines = SplitLines(text);
    for (size_t n = 1; n < lines.size() && !lines[n].empty(); n++) {
        const std::string &line = lines[n];
        const size_t eq = line.find(":=");
        if (line.compare(0, 7, "Segment") != 0 || eq == std::string::npos)
            continue;
        // "Segment12_Name:=Liver" gives the key "12_Name" and the value "Liver". The prefix holds
        // no ":=", so eq is at least 7 and the length cannot wrap.
        const std::string key = line.substr(7, eq - 7), value = line.substr(eq + 2);
        size_t digits = 0;
        while (digits < key.size() && IsDigit(key[digits]))
            digits++;
        // At most nine digits keeps the index well within what atoll can convert.
        if (digits == 0 || digits > 9 || key[digits] != '_')
            continue;
        const long long index = atoll(key.substr(0, digits).c_str());
        const std::string field = key.substr(digits + 1);
        // Must come before the map lookup below, which creates a segment: one mentioned only
        // through other fields would then be refused for lacking a LabelValue.
        if (field != "Name" && field != "Color" && field != "LabelValue" && field != "Layer")
            continue;
        segment &s = segments[index];
        if (s.line == 0)
            s.line = n + 1;
        std::vector<token> words;
        std::string why;
        SplitWords(value, false, &words, &why);  // no quotes are looked for: never fails
        for (token &w : words)
            w.quoted = false;
        // The name is the whole text after ":=", blanks and quotes included, not the split words.
        if (field == "Name") {
            s.e.name = value;
            s.e.named = !value.empty();
        } else if (field == "Color") {
            double c[3];
            bool ok = words.size() == 3;
            for (int k = 0; ok && k < 3; k++)
                ok = RealNumber(words[k], &c[k]) && c[k] >= 0 && c[k] <= 1;
            if (!ok)
                return Fail(error, "%s: line %zu: Segment%lld_Color is not three numbers from 0 to 1", path.c_str(),
                            n + 1, index);
            // Rounds to the nearest byte, halves upwards: 0.5 gives 127.5 and so 128, and 1 gives
            // 255.
            for (int k = 0; k < 3; k++)
                s.e.rgb[k] = (unsigned char)std::lround(c[k] * 255);
            s.e.coloured = true;
        } else {
            long long v;
            if (words.size() != 1 || !WholeNumber(words[0], &v))
                return Fail(error, "%s: line %zu: Segment%lld_%s is not a whole number", path.c_str(), n + 1, index,
                            field.c_str());
            if (field == "Layer")
                s.layer = v;
            else
                s.e.value = v, s.has_value = true;
        }
    }
    entries_by_value got;
    for (auto &kv : segments) {
        segment &s = kv.second;
        std::string why;
        if (!s.has_value)
            return Fail(error, "%s: line %zu: Segment%lld has no Segment%lld_LabelValue", path.c_str(), s.line,
                        kv.first, kv.first);
        // Segments of other layers are left out without an error, as the same value may mean
        // something else there; within layer 0 a repeated value is refused. A missing LabelValue
        // is refused in any layer.
        if (s.layer == 0 && !got.Add(s.e, s.line, &why))
            return Fail(error, "%s: line %zu: %s", path.c_str(), s.line, why.c_str());
    }
    got.Into(table);
    return true;
}

// Gives the labels of `names` that have no colour those of `colours`, and adds the labels
// only `colours` has.
void AddColours(label_table *names, const label_table &colours)
{
    // The two tables must be distinct objects, since entries are added to one while the other is
    // walked.
    for (const label_entry &c : colours.entries) {
        auto it = std::find_if(names->entries.begin(), names->entries.end(),
                               [&](const label_entry &e) { return e.value == c.value; });
        if (it == names->entries.end()) {
            names->entries.push_back(c);
        } else if (!it->coloured) {
            memcpy(it->rgb, c.rgb, 3);
            it->coloured = true;
        }
    }
    // Added labels were put at the end, so ascending order by value is restored here.
    std::sort(names->entries.begin(), names->entries.end(),
              [](const label_entry &a, const label_entry &b) { return a.value < b.value; });
}

// A names file with its palette (NAME.txt and NAME.lut), or either alone.
bool ReadTableAndCompanion(const std::string &path, label_table *table, std::vector<std::string> *sources,
                           std::string *error)
{
    if (!ReadLabelTable(path.c_str(), table, error))
        return false;
    // A source is listed only once it has been read without error, so the list names just the
    // files that contributed.
    sources->push_back(path);
    const bool lut = EndsWith(path, ".lut", true), txt = EndsWith(path, ".txt", true);
    if (!lut && !txt)
        return true;
    // Both suffixes are four characters long, so cutting four leaves the shared stem. The
    // companion is sought in lower case only: ATLAS.LUT leads to ATLAS.txt.
    const std::string other = path.substr(0, path.size() - 4) + (lut ? ".txt" : ".lut");
    if (!IsRegularFile(other))
        return true;
    label_table second;
    // A companion may be absent, but one that exists and cannot be read fails the whole call.
    if (!ReadLabelTable(other.c_str(), &second, error))
        return false;
    sources->push_back(other);
    // AddColours needs the names in *table and the palette in second, so the two are exchanged
    // when the palette was the file given.
    if (lut)
        std::swap(*table, second);
    AddColours(table, second);
    return true;
}

} // namespace

// A palette is raw bytes with no mark of its own, so only its file name tells it; the other forms
// are told by content, whatever they are called.
bool ReadLabelTable(const char *path, label_table *table, std::string *error)
{
    const std::string name = path;
    if (EndsWith(name, ".lut", true))
        return ReadPalette(name, table, error);
    std::string text;
    if (!ReadTableText(name, &text, error))
        return false;
    if (text.compare(0, 4, "NRRD") == 0)
        return ReadNrrdSegments(name, text, table, error);
    return ReadTextTable(name, text, table, error);
}

bool FindScanLabels(const char *scan_path, const char *given, label_table *table, std::vector<std::string> *sources,
                    std::string *error)
{
    // Cleared first, so that finding no table returns true with an empty table and no sources,
    // which is not an error.
    table->entries.clear();
    sources->clear();
    // A table given explicitly settles the matter: neither the scan's header nor the files beside
    // it are looked at.
    if (given)
        return ReadTableAndCompanion(given, table, sources, error);
    std::string scan = scan_path;
    if (IsRegularFile(scan)) {
        FILE *f = fopen(scan.c_str(), "rb");
        char magic[4] = {};
        // A scan that cannot be opened or is shorter than four bytes just counts as no NRRD here.
        const bool nrrd = f && fread(magic, 1, 4, f) == 4 && memcmp(magic, "NRRD", 4) == 0;
        if (f)
            fclose(f);
        if (nrrd) {
            if (!ReadLabelTable(scan_path, table, error))
                return false;
            // A NRRD without segments falls through to the files beside it; one with segments
            // never reaches them.
            if (!table->entries.empty()) {
                sources->push_back(scan);
                return true;
            }
        }
    }
    // "scans/ct/" becomes "scans/ct", so its table is scans/ct.txt beside the directory, not
    // inside it. A lone "/" is kept.
    while (scan.size() > 1 && scan.back() == '/')  // a DICOM series' directory
        scan.pop_back();
    // Only the compression suffix goes: head.nii.gz looks for head.nii.txt, then head.nii.lut.
    if (EndsWith(scan, ".gz", true))
        scan.resize(scan.size() - 3);
    const std::string names = scan + ".txt", colours = scan + ".lut";
    // The names file is tried first because ReadTableAndCompanion then finds the .lut itself; the
    // palette is tried alone only when there is no .txt.
    if (IsRegularFile(names))
        return ReadTableAndCompanion(names, table, sources, error);
    if (IsRegularFile(colours))
        return ReadTableAndCompanion(colours, table, sources, error);
    return true;
}

// Gives a bare file name without a directory: "out/head.vol" gives "head.vol.labels". An empty
// result means failure, as a valid one ends in at least ".labels".
std::string VolumeLabelsName(const char *volume_path, std::string *error)
{
    const std::string path = volume_path;
    const std::string name = path.substr(path.rfind('/') + 1) + ".labels";  // npos + 1 is 0
    // The `labels` line stays one read of the header's 254 characters, and the temporary
    // file beside it (".NAME.partial-XXXXXX") within a file name's 255.
    const size_t longest = 255 - 1 - strlen(output_partial_pattern) - 6;
    if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos) {
        Fail(error, "'%s': a volume file name holding a line break cannot name its label table in its header",
             volume_path);
        return "";
    }
    if (name.size() > longest) {
        // The limit covers the suffix too, so its seven characters are taken off to tell the user
        // how long the volume's own name may be.
        Fail(error, "'%s': the volume file's name is too long to name its label table beside it (at most %zu "
             "characters)", volume_path, longest - strlen(".labels"));
        return "";
    }
    return name;
}

// The text must stay readable by ReadRecordedLine. Value 1007 stored as 1, named Left "A" and
// coloured, is written as 1 1007 name "Left \"A\"" colour 230 25 75. Missing names and colours are
// left out, so LabelFor still supplies defaults after a round trip.
std::string FormatVolumeLabels(const label_table &table)
{
    std::string text = "# isoview label table: STORED VALUE [name \"NAME\"] [colour R G B]\n";
    for (const label_entry &e : table.entries) {
        text += std::to_string(e.stored) + " " + std::to_string(e.value);
        if (e.named) {
            text += " name \"";
            for (char c : e.name) {
                // Undone by SplitWords with escapes on; without it a quote in a name would end the
                // name early when read back.
                if (c == '"' || c == '\\')
                    text += '\\';
                text += c;
            }
            text += '"';
        }
        if (e.coloured)
            for (int c = 0; c < 3; c++)
                text += (c == 0 ? " colour " : " ") + std::to_string(e.rgb[c]);
        text += '\n';
    }
    return text;
}

namespace {

std::string Beside(const char *volume_path, const std::string &name)
{
    const std::string path = volume_path;
    const size_t slash = path.rfind('/');
    // An absolute name is used as it is; otherwise it is taken from the volume's directory, not
    // the working one: "data/head.vol" with "head.vol.labels" gives "data/head.vol.labels".
    return name[0] == '/' || slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// One line of the recorded form.
bool ReadRecordedLine(const std::vector<token> &words, label_entry *e, std::string *why)
{
    long long stored;
    if (words.size() < 2 || !WholeNumber(words[0], &stored) || stored < 1 || stored > 255 ||
        !WholeNumber(words[1], &e->value)) {
        *why = "a line is STORED VALUE [name \"NAME\"] [colour R G B], STORED from 1 to 255";
        return false;
    }
    e->stored = (int)stored;
    // Each branch advances i by the words it used, 2 for a name and 4 for a colour. The two may
    // come in either order, and the entry's own flags refuse a second one.
    for (size_t i = 2; i < words.size();) {
        // A quoted word is never a keyword, so it is replaced by an empty string, which matches
        // neither branch.
        const std::string &key = words[i].quoted ? std::string() : words[i].text;
        if (key == "name" && !e->named && i + 1 < words.size() && words[i + 1].quoted) {
            e->name = words[i + 1].text;
            e->named = true;
            i += 2;
        } else if (key == "colour" && !e->coloured && i + 3 < words.size()) {
            if (!ReadColour(words, i + 1, e, why))
                return false;
            i += 4;
        } else {
            *why = "'" + words[i].text + "' where name \"NAME\" or colour R G B (each once) was expected";
            return false;
        }
    }
    return true;
}

} // namespace

bool ReadVolumeLabels(const char *volume_path, label_table *table, std::string *error)
{
    table->entries.clear();
    struct stat st;
    if (stat(volume_path, &st) != 0 || !S_ISREG(st.st_mode))
        return true;  // a pipe is read once, by the volume reader; nothing lies beside it
    int dims[3] = {0, 0, 0};
    float sizes[3] = {0, 0, 0};
    std::string lines[4], ignored;
    FILE *f = OpenVolumeHeader(volume_path, dims, sizes, &ignored, false, lines);
    if (!f)
        return true;  // no volume, so no table: reading the volume itself says why
    fclose(f);
    std::string line = lines[1];
    // A header without this line is a plain volume, whose bytes stand for themselves, so the table
    // stays empty and the call succeeds.
    if (line.compare(0, 7, "labels ") != 0)
        return true;
    // The order matters: the LF must go first to bring the CR of a CRLF ending to the back.
    for (const char end : {'\n', '\r'})
        if (!line.empty() && line.back() == end)
            line.pop_back();
    const std::string name = line.substr(7);
    if (name.empty())
        return Fail(error, "'%s': its labels line names no table file", volume_path);
    const std::string path = Beside(volume_path, name);
    std::string text, reason;
    // Once the header names a table, failing to read it is an error, because the original values
    // would otherwise be lost without notice.
    if (!ReadTableText(path, &text, &reason))
        return Fail(error, "'%s': its label table cannot be read: %s", volume_path, reason.c_str());
    const std::vector<std::string> rows = SplitLines(text);
    std::vector<token> words;
    std::map<int, size_t> stored_lines;
    entries_by_value got;
    for (size_t n = 0; n < rows.size(); n++) {
        if (rows[n].empty() || rows[n][0] == '#')
            continue;
        label_entry e;
        std::string why;
        // Each reader leaves its reason in why when it fails, so the duplicate test runs only on a
        // line that was read in full.
        if (SplitWords(rows[n], true, &words, &why) && ReadRecordedLine(words, &e, &why) && stored_lines.count(e.stored))
            why = "stored value " + std::to_string(e.stored) + " is given again (first on line " +
                  std::to_string(stored_lines[e.stored]) + ")";
        // Add refuses a repeated original value just as the test above refuses a repeated byte, so
        // bytes and values correspond one to one.
        if (!why.empty() || !got.Add(e, n + 1, &why))
            return Fail(error, "%s: line %zu: %s (the label table of '%s')", path.c_str(), n + 1, why.c_str(),
                        volume_path);
        stored_lines[e.stored] = n + 1;
    }
    // Copied directly rather than through Into, which would drop an entry whose original value is
    // 0.
    for (const auto &kv : got.entries)
        table->entries.push_back(kv.second);
    std::sort(table->entries.begin(), table->entries.end(),
              [](const label_entry &a, const label_entry &b) { return a.stored < b.stored; });
    return true;
}

// Hands back in *name the bare file name, the form ReadVolumeLabels resolves against the volume's
// directory, so the two files can be moved together. *name is set before the table is written, so
// it counts only when the call returns true.
bool WriteVolumeLabels(const char *volume_path, const label_table &table, std::string *name, std::string *error)
{
    *name = VolumeLabelsName(volume_path, error);
    if (name->empty())
        return false;
    const std::string text = FormatVolumeLabels(table);
    output_file out;
    if (!OpenOutput(out, Beside(volume_path, *name).c_str(), error))
        return false;
    WriteOutput(out, text.data(), text.size());
    return CloseOutput(out, error);
}
