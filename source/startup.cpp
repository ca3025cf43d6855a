// Start-up shared by the viewer and isosurf: the volume and the isovalue it is shown at.
#include "startup.h"

#include <cstdio>

#include "arrays.h"
#include "volume.h"

void read_volume_at_isovalue(const char *filename, unsigned char iso)
{
    read_volume(filename);
    isovalue = iso;
    printf("Iso-value = %d\n", isovalue);
}
