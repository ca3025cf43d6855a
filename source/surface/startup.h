// Start-up shared by the viewer and isosurf: the volume and the isovalue it is shown at.
#pragma once

#include <string>

// Reads the volume file with read_volume (a file that cannot be loaded ends the process
// there, exit status 255), then sets isovalue to iso and prints "Iso-value = N". A tool
// passes its name, and a file that cannot be opened then gets the system's reason too, as
// read_volume_giving_reason gives it; the viewer passes none, so its message stays alone.
void ReadVolumeAtIsovalue(const char *filename, unsigned char iso, const char *tool = nullptr);

// read_volume for a tool: where the file cannot be opened, the reader's message is followed
// on stderr by "TOOL: 'FILE': REASON" (the system's words, from strerror), then exit 255.
void ReadVolumeGivingReason(const char *tool, const char *filename);

// The same two lines for a reader's failure `error` on filename, without ending the process.
void ReportVolumeFailure(const char *tool, const char *filename, const std::string &error);

// The second line's "'FILE': REASON" after the reader failed on filename; "" when the file
// opens (the failure was in its contents, and the reader's message says so).
std::string FindVolumeFailureReason(const char *filename);

// The system's error number behind that reason (ENOENT, EACCES, EISDIR, ...); 0 when the file
// opens.
int VolumeFailureErrno(const char *filename);
