// Smoothing of a label volume's interfaces.
#include "mesh/labels.h"

void SmoothLabelInterfaces(label_interfaces &, const float *, int) {}
