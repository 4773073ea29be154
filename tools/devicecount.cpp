// Prints how many supported cameras are attached, found the way the application finds
// them. scripts/run uses it to decide whether to start the application on the virtual camera.
#include "imagecamera.h"

#include <cstdio>

int main() {
    ImageCamera camera;
    std::printf("%d\n", camera.getDeviceCount());
    return 0;
}
