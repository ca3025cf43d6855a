// The label scene's files and measures lines.
#include "export/label_export.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>

// Turns a labelled scene into files and text lines. A name with a placeholder sends
// WriteLabelScene through two passes: every file name is worked out and checked for clashes, then
// the meshes are written in label order. Without one, all labels go into a single scene file. The
// two formatters touch no file and only build text from measures passed in.
bool IsLabelPattern(const char *output)
{
    const std::string s = output;
    return s.find("{name}") != std::string::npos || s.find("{value}") != std::string::npos;
}

// One left-to-right scan: text put in for a placeholder is not scanned again. The pattern's own
// characters are copied as they stand, folder slashes included; only name and value are cleaned.
// For label 3 named "left lung", "out/{value}_{name}.stl" gives "out/3_left_lung.stl".
std::string LabelFileName(const char *pattern, const label_entry &e)
{
    auto safe = [](std::string s) {
        for (char &c : s)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.'))
                c = '_';
        return s;
    };
    const std::string name = safe(e.name), value = safe(std::to_string(e.value));
    std::string out;
    for (const char *p = pattern; *p;) {
        if (strncmp(p, "{name}", 6) == 0)
            out += name, p += 6;
        else if (strncmp(p, "{value}", 7) == 0)
            out += value, p += 7;
        else
            out += *p++;
    }
    return out;
}

// Gives -1 when stat fails, so an unknown size differs from an empty file's 0.
static long long FileBytes(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

bool WriteLabelScene(const label_scene &scene, const char *output, mesh_format format, const char *note,
                     std::vector<written_file> *written, std::string *error)
{
    written->clear();
    if (!IsLabelPattern(output)) {
        std::vector<scene_mesh> meshes;
        // l must stay a reference: the address of its surface is kept until the scene is written.
        for (const scene_label &l : scene.labels)
            meshes.push_back({&l.surface, l.label.name, l.label.rgb});
        if (!WriteMeshScene(output, meshes, note, error))
            return false;
        written->push_back({output, FileBytes(output)});
        return true;
    }
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const scene_label &l : scene.labels) {
        names.push_back(LabelFileName(output, l.label));
        // Cleaning can make different names equal: "a b" and "a_b" both become "a_b".
        if (!taken.insert(names.back()).second) {
            *error = "two labels would both be written to '" + names.back() + "' (label " +
                     std::to_string(l.label.value) + " among them): put {value} in the name";
            return false;
        }
    }
    for (size_t i = 0; i < scene.labels.size(); i++) {
        const scene_label &l = scene.labels[i];
        if (!WriteColouredMesh(names[i].c_str(), format, {&l.surface, l.label.name, l.label.rgb}, note, error))
            return false;
        written->push_back({names[i], FileBytes(names[i])});
    }
    return true;
}

std::string FormatLabelMeasures(const label_entry &e, const mesh_measures &m)
{
    std::string name;
    for (char c : e.name) {
        if (c == '"' || c == '\\')
            name += '\\';
        name += c;
    }
    // Room for the six numbers at their longest, about 180 characters; the name has no length
    // limit, so it is joined on as a string.
    char numbers[256];
    snprintf(numbers, sizeof numbers, "triangles=%lld pieces=%lld boundary_edges=%lld nonmanifold_edges=%lld area=%.9g "
             "volume=%.9g", m.triangles, m.pieces, m.boundary_edges, m.nonmanifold_edges, m.area, m.volume);
    return "label value=" + std::to_string(e.value) + " name=\"" + name + "\" " + numbers;
}

std::string FormatLabelTotal(const std::vector<mesh_measures> &labels)
{
    mesh_measures t;
    for (const mesh_measures &m : labels) {
        t.triangles += m.triangles, t.pieces += m.pieces, t.boundary_edges += m.boundary_edges;
        t.nonmanifold_edges += m.nonmanifold_edges, t.area += m.area, t.volume += m.volume;
    }
    char line[320];
    snprintf(line, sizeof line, "total labels=%zu triangles=%lld pieces=%lld boundary_edges=%lld nonmanifold_edges=%lld "
             "area=%.9g volume=%.9g", labels.size(), t.triangles, t.pieces, t.boundary_edges, t.nonmanifold_edges, t.area,
             t.volume);
    return line;
}
