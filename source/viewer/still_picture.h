// The still picture: the pixels of the last frame drawn in full, kept so that a frame whose
// picture cannot differ from it shows them again instead of drawing the volume, and the
// pacing of such frames.
#pragma once

// Reads ISOVIEW_STILL: "redraw" draws every frame in full; "reuse" or nothing shows a kept
// picture again where it can. Any other value gets one warning on stderr and is taken as
// "reuse". Called by the first frame; callable again.
void ChooseStillPictures();
bool StillPicturesReused();  // what ChooseStillPictures chose

// Copies the viewport's pixels from the back buffer: called after a frame is drawn in full,
// before its swap. Forgets the kept picture if its memory cannot be had.
void KeepPicture();
bool PictureKept();  // true once KeepPicture has kept one (of the viewport's size)
void ForgetPicture();

// Puts the kept picture back into the back buffer, pixel for pixel, leaving the GL state as
// it was.
void ShowKeptPicture();

// Ends a frame's work: a frame that showed a kept picture waits until 1/60 s after the
// previous frame ended, as a display's vertical sync would, unless input arrives first; a
// frame drawn in full never waits.
void PaceFrame(bool showed_kept_picture);
