// isoconvert: converts a scan (NIfTI, NRRD, MetaImage, DICOM series) to a volume file.
#include "convert.h"

int main(int argc, char **argv) { return isoconvert(argc, argv); }
