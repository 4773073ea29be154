#include "imagecamera.h"

// ---- YUYV conversion ----
