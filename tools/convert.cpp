// Scans: reads NIfTI, NRRD, MetaImage and DICOM series through ITK's image IO into a scan
// record. The only file that includes ITK.
#include "convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "itkGDCMImageIO.h"
#include "itkGDCMImageIOFactory.h"
#include "itkGDCMSeriesFileNames.h"
#include "itkImageIOFactory.h"
#include "itkMetaDataObject.h"
#include "itkMetaImageIOFactory.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"
#include "gdcmTrace.h"
#include "nifti1_io.h"
#include "scan_header.h"

namespace {

bool fail(std::string *error, const std::string &text)
{
    *error = text;
    return false;
}

// ITK's description is "ITK ERROR: Class(0x...): text" or "itk::ERROR: Class(0x...): text",
// sometimes with the reader's own trace on further lines; the user gets the text, on one line.
std::string ItkReason(const itk::ExceptionObject &e)
{
    std::string d = e.GetDescription();
    size_t p = d.find("): ");
    if ((d.compare(0, 11, "ITK ERROR: ") == 0 || d.compare(0, 12, "itk::ERROR: ") == 0) && p != std::string::npos)
        d = d.substr(p + 3);
    while (!d.empty() && (d.back() == '\n' || d.back() == ' '))
        d.pop_back();
    // A trace (NRRD's) runs from the general to the particular: keep its first and last line.
    size_t first_end = d.find('\n'), last_start = d.rfind('\n');
    if (first_end != std::string::npos) {
        std::string last = d.substr(last_start + 1);
        if (last.compare(0, 7, "[nrrd] ") == 0)
            last = last.substr(7);
        d = d.substr(0, first_end) + " " + last;
    }
    return d;
}

// Only the four formats the tool promises; ITK's other readers (PNG, TIFF, ...) stay out.
void RegisterReaders()
{
    static bool done = false;
    if (done)
        return;
    itk::NiftiImageIOFactory::RegisterOneFactory();
    itk::NrrdImageIOFactory::RegisterOneFactory();
    itk::MetaImageIOFactory::RegisterOneFactory();
    itk::GDCMImageIOFactory::RegisterOneFactory();
    done = true;
}

std::string FormatName(const itk::ImageIOBase *io)
{
    std::string c = io->GetNameOfClass();
    return c == "NiftiImageIO" ? "NIfTI" : c == "NrrdImageIO" ? "NRRD" : c == "MetaImageIO" ? "MetaImage"
                                         : c == "GDCMImageIO"  ? "DICOM"
                                                               : c;
}

bool ScanTypeOf(itk::IOComponentEnum c, scan_type *t)
{
    using C = itk::IOComponentEnum;
    const bool long64 = sizeof(long) == 8;
    switch (c) {
    case C::UCHAR: *t = SCAN_UINT8; return true;
    case C::CHAR: *t = SCAN_INT8; return true;
    case C::USHORT: *t = SCAN_UINT16; return true;
    case C::SHORT: *t = SCAN_INT16; return true;
    case C::UINT: *t = SCAN_UINT32; return true;
    case C::INT: *t = SCAN_INT32; return true;
    case C::ULONG: *t = long64 ? SCAN_UINT64 : SCAN_UINT32; return true;
    case C::LONG: *t = long64 ? SCAN_INT64 : SCAN_INT32; return true;
    case C::ULONGLONG: *t = SCAN_UINT64; return true;
    case C::LONGLONG: *t = SCAN_INT64; return true;
    case C::FLOAT: *t = SCAN_FLOAT32; return true;
    case C::DOUBLE: *t = SCAN_FLOAT64; return true;
    default: return false;
    }
}

// Fills in the grid of s from the first three dimensions. Refuses what the volume file and
// the viewer cannot hold: an unknown value type, an empty grid, more voxels than an int
// indexes. A spacing that is not a positive number becomes 1, with a note.
bool SetGeometry(const std::string &name, const size_t dim[3], const double spacing[3], itk::IOComponentEnum c,
                  size_t component_size, scan *s, std::string *error)
{
    if (!ScanTypeOf(c, &s->type) || ScanTypeSize(s->type) != component_size)
        return fail(error, name + ": voxels of type " + itk::ImageIOBase::GetComponentTypeAsString(c) +
                               " cannot be converted");
    if (dim[0] == 0 || dim[1] == 0 || dim[2] == 0)
        return fail(error, name + ": the image has no voxels");
    bool too_large = dim[0] > INT_MAX || dim[1] > INT_MAX || dim[2] > INT_MAX ||
                     (unsigned long long)dim[0] * dim[1] > INT_MAX ||
                     (unsigned long long)dim[0] * dim[1] * dim[2] > INT_MAX;
    if (too_large) {
        char text[160];
        snprintf(text, sizeof text, "%zu x %zu x %zu voxels are more than the 2147483647 the viewer can index",
                 dim[0], dim[1], dim[2]);
        return fail(error, name + ": " + text);
    }
    s->nx = (int)dim[0];
    s->ny = (int)dim[1];
    s->nz = (int)dim[2];
    float *out[3] = {&s->sx, &s->sy, &s->sz};
    for (int a = 0; a < 3; a++) {
        *out[a] = (float)spacing[a];
        if (!(*out[a] > 0) || !std::isfinite(*out[a])) {
            char text[96];
            snprintf(text, sizeof text, "WARNING: the spacing along %c is %g: using 1", "xyz"[a], spacing[a]);
            s->notes.push_back(text);
            *out[a] = 1;
        }
    }
    return true;
}

// GDCM reads a DICOM file whose pixel data is cut short with the rest as zeros, and only
// warns ("Incomplete Pixel Data"), on a warning channel that ITK turns off. While a DICOM
// file is read its warnings are turned on into a string, then checked for that one; the
// others stay as quiet as ITK keeps them.
struct dicom_warnings {
    std::ostringstream text;
    std::ostream *saved_stream;
    bool saved_flag;
    dicom_warnings() : saved_stream(&gdcm::Trace::GetWarningStream()), saved_flag(gdcm::Trace::GetWarningFlag())
    {
        gdcm::Trace::SetWarningStream(text);
        gdcm::Trace::WarningOn();
    }
    ~dicom_warnings()
    {
        gdcm::Trace::SetWarning(saved_flag);
        gdcm::Trace::SetWarningStream(*saved_stream);
    }
    bool truncated() const { return text.str().find("Incomplete Pixel Data") != std::string::npos; }
};

// Reads the whole image of io, whose header is read: every volume and every component.
// Some readers (MetaImage's) stop at a short data block, report it only on the console and
// leave the rest of the buffer as it was. So the buffer is filled with a pattern first; a
// last byte still holding it is read again over another pattern, and a last byte that holds
// both was never written.
bool ReadPixels(itk::ImageIOBase *io, const std::string &name, std::vector<unsigned char> *buffer,
                 std::string *error)
{
    size_t bytes = io->GetImageSizeInBytes();
    try {
        buffer->assign(bytes, 0xA5);
    } catch (std::bad_alloc &) {
        return fail(error, name + ": " + std::to_string(bytes) + " bytes for its voxels could not be allocated");
    }
    unsigned dims = io->GetNumberOfDimensions();
    itk::ImageIORegion region(dims);
    for (unsigned d = 0; d < dims; d++) {
        region.SetIndex(d, 0);
        region.SetSize(d, io->GetDimensions(d));
    }
    io->SetIORegion(region);  // without it the readers read nothing
    if (std::string(io->GetNameOfClass()) == "GDCMImageIO") {
        dicom_warnings warnings;
        io->Read(buffer->data());
        if (warnings.truncated())
            return fail(error, name + ": the file is truncated: its pixel data is shorter than its header says");
    } else {
        io->Read(buffer->data());
    }
    if (bytes > 0 && buffer->back() == 0xA5) {
        std::fill(buffer->begin(), buffer->end(), 0x5A);
        io->ReadImageInformation();
        io->SetIORegion(region);
        io->Read(buffer->data());
        if (buffer->back() == 0x5A)
            return fail(error, name + ": the file is truncated: its voxel data is shorter than its header says");
    }
    return true;
}

// The NIfTI reader pads a short data block with zeros and says nothing, so its length is
// measured here: the header names the data file (the .nii itself, or the .img of a pair)
// and the offset, and the data must reach offset + voxels * bytes per voxel.
bool CheckNiftiLength(const std::string &name, std::string *error)
{
    nifti_image *nim = nifti_image_read(name.c_str(), 0);
    if (!nim)
        return fail(error, name + ": the NIfTI header cannot be read");
    size_t need = (size_t)nim->nvox * (size_t)nim->nbyper, got = 0;
    znzFile fp = znzopen(nim->iname, "rb", nifti_is_gzfile(nim->iname));
    if (!znz_isnull(fp)) {
        if (znzseek(fp, nim->iname_offset, SEEK_SET) >= 0) {
            std::vector<char> chunk(1 << 20);
            while (got < need) {
                size_t n = znzread(chunk.data(), 1, std::min(chunk.size(), need - got), fp);
                if (n == 0)
                    break;
                got += n;
            }
        }
        znzclose(fp);
    }
    nifti_image_free(nim);
    if (got < need)
        return fail(error, name + ": the file is truncated: its voxel data has " + std::to_string(got) +
                               " of the " + std::to_string(need) + " bytes its header gives");
    return true;
}

// Keeps value 0 of each voxel of the first volume. all holds the components fastest, then
// x, y, z and any further dimensions.
void KeepFirst(std::vector<unsigned char> &all, size_t components, scan *s)
{
    size_t size = ScanTypeSize(s->type), count = (size_t)s->nx * s->ny * s->nz;
    if (components == 1) {
        all.resize(count * size);
        s->data.swap(all);
        return;
    }
    s->data.resize(count * size);
    for (size_t v = 0; v < count; v++)
        memcpy(&s->data[v * size], &all[v * components * size], size);
}

// The type the file stores, the scale and offset its reader applied (NIfTI's scl_slope and
// scl_inter, DICOM's Rescale Slope and Intercept), DICOM's modality, the origin and the
// direction matrix; the type
// the voxels are delivered in is already set.
void DescribeSource(itk::ImageIOBase *io, const std::string &name, scan *s)
{
    s->stored_type = s->type;
    for (unsigned d = 0; d < 3; d++) {
        s->origin[d] = io->GetOrigin(d);
        const std::vector<double> axis = io->GetDirection(d);
        for (unsigned r = 0; r < 3; r++)
            s->direction[3 * r + d] = r < axis.size() ? axis[r] : r == d;
    }
    if (auto *dicom = dynamic_cast<itk::GDCMImageIO *>(io)) {
        scan_type stored;
        if (ScanTypeOf(dicom->GetInternalComponentType(), &stored))
            s->stored_type = stored;
        s->slope = dicom->GetRescaleSlope();
        s->intercept = dicom->GetRescaleIntercept();
        std::string modality;
        itk::ExposeMetaData<std::string>(dicom->GetMetaDataDictionary(), "0008|0060", modality);
        while (!modality.empty() && modality.back() == ' ')  // DICOM pads strings to an even length
            modality.pop_back();
        s->modality = modality;
    } else if (s->format == "NIfTI") {
        nifti_image *nim = nifti_image_read(name.c_str(), 0);
        if (!nim)
            return;
        // ITK rescales when the slope is set and not the identity, delivering floats.
        if (nim->scl_slope != 0 && (nim->scl_slope != 1 || nim->scl_inter != 0)) {
            s->slope = nim->scl_slope;
            s->intercept = nim->scl_inter;
        }
        const struct {
            int code;
            scan_type type;
        } types[] = {{DT_UINT8, SCAN_UINT8},   {DT_INT8, SCAN_INT8},     {DT_UINT16, SCAN_UINT16},
                     {DT_INT16, SCAN_INT16},   {DT_UINT32, SCAN_UINT32}, {DT_INT32, SCAN_INT32},
                     {DT_UINT64, SCAN_UINT64}, {DT_INT64, SCAN_INT64},   {DT_FLOAT32, SCAN_FLOAT32},
                     {DT_FLOAT64, SCAN_FLOAT64}};
        for (const auto &t : types)
            if (nim->datatype == t.code)
                s->stored_type = t.type;
        nifti_image_free(nim);
    }
}

void NoteComponents(size_t components, scan *s)
{
    if (components > 1)
        s->notes.push_back(std::to_string(components) + " components per voxel: converting the first");
}

bool ReadImageFile(const std::string &name, scan *s, std::string *error)
{
    itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    if (!io)
        return fail(error, name + ": not a NIfTI, NRRD, MetaImage or DICOM file that can be read "
                                  "(another format, or a damaged header)");
    io->SetFileName(name);
    io->ReadImageInformation();
    s->format = FormatName(io);
    // Before anything is sized from the header: a short file claiming a huge grid fails here.
    if (s->format == "NIfTI" && !CheckNiftiLength(name, error))
        return false;
    unsigned dims = io->GetNumberOfDimensions();
    if (s->format == "DICOM" && (dims < 3 || io->GetDimensions(2) == 1))
        return fail(error, name + ": a single DICOM slice: give the directory that holds its series");
    if (dims < 3)
        return fail(error, name + ": a " + std::to_string(dims) + "-D image: a volume needs three dimensions");
    size_t dim[3] = {io->GetDimensions(0), io->GetDimensions(1), io->GetDimensions(2)};
    double spacing[3] = {io->GetSpacing(0), io->GetSpacing(1), io->GetSpacing(2)};
    if (!SetGeometry(name, dim, spacing, io->GetComponentType(), io->GetComponentSize(), s, error))
        return false;
    DescribeSource(io, name, s);
    size_t volumes = 1;
    for (unsigned d = 3; d < dims; d++)
        volumes *= io->GetDimensions(d);
    if (volumes > 1)
        s->notes.push_back(std::to_string(dims) + "-D input: converting the first of " + std::to_string(volumes) +
                           " volumes");
    size_t components = io->GetNumberOfComponents();
    if (components == 0)
        return fail(error, name + ": its voxels have no components");
    NoteComponents(components, s);

    std::vector<unsigned char> all;
    if (!ReadPixels(io, name, &all, error))
        return false;
    KeepFirst(all, components, s);
    return true;
}

double distance(const itk::ImageIOBase *a, const itk::ImageIOBase *b)
{
    double d2 = 0;
    for (unsigned c = 0; c < 3; c++) {
        double d = b->GetOrigin(c) - a->GetOrigin(c);
        d2 += d * d;
    }
    return std::sqrt(d2);
}

// A directory: the first DICOM series in it, its slices stacked in the order of their
// positions along the slice normal (ITK sorts them), the z spacing from the first two.
bool ReadDicomSeries(const std::string &name, scan *s, std::string *error)
{
    itk::GDCMSeriesFileNames::Pointer names = itk::GDCMSeriesFileNames::New();
    names->SetUseSeriesDetails(true);
    names->SetDirectory(name);
    std::vector<std::string> uids = names->GetSeriesUIDs();
    if (uids.empty())
        return fail(error, name + ": a directory that holds no DICOM series");
    std::vector<std::string> files = names->GetFileNames(uids[0]);
    if (files.empty())
        return fail(error, name + ": a directory that holds no DICOM series");
    if (uids.size() > 1)
        s->notes.push_back("the directory holds " + std::to_string(uids.size()) +
                           " DICOM series: converting the first, " + uids[0]);
    if (files.size() == 1) {
        std::string why;
        if (ReadImageFile(files[0], s, &why))
            return true;
        return fail(error, why.find("single DICOM slice") != std::string::npos
                               ? name + ": its DICOM series has a single slice: a volume needs more"
                               : why);
    }

    s->format = "DICOM";
    std::vector<itk::GDCMImageIO::Pointer> slices;
    for (const std::string &file : files) {
        itk::GDCMImageIO::Pointer io = itk::GDCMImageIO::New();
        io->SetFileName(file);
        try {
            io->ReadImageInformation();
        } catch (itk::ExceptionObject &e) {
            return fail(error, file + ": " + ItkReason(e));
        }
        if (io->GetNumberOfDimensions() > 2 && io->GetDimensions(2) != 1)
            return fail(error, file + ": a file of several frames inside a series of slices");
        const itk::GDCMImageIO *first = slices.empty() ? io.GetPointer() : slices[0].GetPointer();
        if (io->GetDimensions(0) != first->GetDimensions(0) || io->GetDimensions(1) != first->GetDimensions(1) ||
            io->GetComponentType() != first->GetComponentType() ||
            io->GetNumberOfComponents() != first->GetNumberOfComponents())
            return fail(error, file + ": its size or voxel type differs from the series' first slice " + files[0]);
        slices.push_back(io);
    }
    size_t dim[3] = {slices[0]->GetDimensions(0), slices[0]->GetDimensions(1), files.size()};
    double spacing[3] = {slices[0]->GetSpacing(0), slices[0]->GetSpacing(1), distance(slices[0], slices[1])};
    if (!SetGeometry(name, dim, spacing, slices[0]->GetComponentType(), slices[0]->GetComponentSize(), s, error))
        return false;
    DescribeSource(slices[0], files[0], s);
    size_t components = slices[0]->GetNumberOfComponents();
    if (components == 0)
        return fail(error, files[0] + ": its voxels have no components");
    NoteComponents(components, s);
    s->notes.push_back("DICOM series of " + std::to_string(files.size()) + " slices");

    size_t slice_bytes = (size_t)s->nx * s->ny * ScanTypeSize(s->type);
    std::vector<unsigned char> volume_bytes(slice_bytes * s->nz);
    scan slice = *s;
    slice.nz = 1;
    for (size_t k = 0; k < files.size(); k++) {
        std::vector<unsigned char> all;
        try {
            if (!ReadPixels(slices[k], files[k], &all, error))
                return false;
        } catch (itk::ExceptionObject &e) {
            return fail(error, files[k] + ": " + ItkReason(e));
        }
        KeepFirst(all, components, &slice);
        memcpy(&volume_bytes[k * slice_bytes], slice.data.data(), slice_bytes);
    }
    s->data.swap(volume_bytes);
    return true;
}

} // namespace

bool ReadScan(const char *filename, scan *s, std::string *error)
{
    RegisterReaders();
    *s = scan();
    std::string name = filename;
    struct stat st;
    if (stat(filename, &st) != 0)
        return fail(error, name + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return fail(error, name + ": not a regular file or a directory");  // a device or a FIFO never ends
    try {
        if (S_ISDIR(st.st_mode))
            return ReadDicomSeries(name, s, error);
        FILE *f = fopen(filename, "rb");  // the readers' own words for this are vaguer
        if (!f)
            return fail(error, name + ": " + strerror(errno));
        fclose(f);
        std::string why;
        if (!CheckScanHeader(filename, &why))  // what ITK's readers would crash or spin on
            return fail(error, name + ": " + why);
        return ReadImageFile(name, s, error);
    } catch (itk::ExceptionObject &e) {
        return fail(error, name + ": " + ItkReason(e));
    } catch (std::bad_alloc &) {
        return fail(error, name + ": not enough memory to read it");
    } catch (std::exception &e) {
        return fail(error, name + ": " + e.what());
    }
}
