// Start-up shared by the viewer and isosurf: the volume and the isovalue it is shown at.
#pragma once

// Reads the volume file with read_volume (a file that cannot be loaded ends the process
// there, exit status 255), then sets isovalue to iso and prints "Iso-value = N".
void read_volume_at_isovalue(const char *filename, unsigned char iso);
