// vcam-stampread WIDTH HEIGHT FILE: prints the frame number stamped in each frame of a
// file of packed RGB24 frames (as ffmpeg -f rawvideo -pix_fmt rgb24 writes them), one a
// line, -1 for a frame without a readable number.
#include "vcamtest.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vcam-stampread WIDTH HEIGHT FILE\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(argv[3], "rb"), fclose);
    if (w <= 0 || h <= 0 || !in) {
        std::fprintf(stderr, "vcam-stampread: bad size or unreadable %s\n", argv[3]);
        return 2;
    }
    std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 3);
    while (std::fread(frame.data(), 1, frame.size(), in.get()) == frame.size())
        std::printf("%d\n", vcamtest::frameNumber(frame.data(), w, h));
    return 0;
}
