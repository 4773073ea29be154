// Writes the fuzz target's seed corpus into the directory given: well-formed frames of the
// target's matrix size and of other sizes, the forms cameras send, and damaged ones.

#include "frames.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The folder must already exist, since ofstream creates only the file. A failed open or a short
// write leaves the stream in a failed state, so the one test at the end covers both; trunc
// replaces a seed of the same name.
bool write(const std::string &dir, const std::string &name, const Bytes &bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    return static_cast<bool>(out);
}

// A length past the end gives the whole frame, because it is clamped to the size first.
Bytes cut(const Bytes &bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(length, bytes.size())));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The fuzz target decodes into a 96 x 64 matrix.
    const cv::Mat scene = documentScene(96, 64, 3);
    const Bytes frame = encodeJpeg(scene, 85, Sampling::S422);
    cv::Mat grey;
    cv::extractChannel(scene, grey, 1);

    const std::size_t scan = scanStart(frame);
    Bytes trailing = frame;
    trailing.insert(trailing.end(), 300, 0);
    // A JPEG ends with the two-byte marker FF D9, and this drops just that.
    Bytes noEnd = cut(frame, frame.size() - 2);
    Bytes damaged = frame;
    // The first and last ten bytes from scan on stay intact, so the headers and the end marker
    // survive. The xor changes each byte it touches, and 0x5A becomes 0xFF, the byte that starts a
    // marker.
    for (std::size_t i = scan + 10; i + 10 < damaged.size(); i += 97)
        damaged[i] ^= 0xA5;
    // Bytes between two markers, as some cameras send in every frame.
    Bytes extraneous = frame;
    extraneous.insert(extraneous.begin() + static_cast<long>(findMarker(frame, 0xDA)), 7, 0);
    Bytes badHeader = frame;
    // The frame header holds FF C0, two length bytes, one precision byte, then the height, high
    // byte first. A height of 64 is 00 40, so clearing the byte at offset 6 makes it 0.
    badHeader[findMarker(frame, 0xC0) + 6] = 0;

    bool ok = true;
    // &= has no short circuit, so the remaining seeds are still written after one fails.
    ok &= write(dir, "scene-96x64-422.jpg", frame);
    ok &= write(dir, "scene-96x64-420.jpg", encodeJpeg(scene, 85, Sampling::S420));
    ok &= write(dir, "scene-96x64-444.jpg", encodeJpeg(scene, 60, Sampling::S444));
    ok &= write(dir, "scene-96x64-progressive.jpg",
                encodeJpeg(scene, 85, Sampling::S422, /*progressive=*/true));
    ok &= write(dir, "scene-96x64-grey.jpg", encodeJpeg(grey, 85, Sampling::Gray));
    // 0xC4 marks the Huffman table segments, which Motion-JPEG frames may leave out.
    ok &= write(dir, "scene-96x64-no-huffman-tables.jpg", withoutSegments(frame, 0xC4));
    ok &= write(dir, "blocks-96x64-422.jpg", encodeJpeg(colourBlocks(96, 64), 95, Sampling::S422));
    ok &= write(dir, "scene-40x24-smaller.jpg",
                encodeJpeg(documentScene(40, 24, 4), 85, Sampling::S422));
    ok &= write(dir, "scene-97x64-wider.jpg",
                encodeJpeg(documentScene(97, 64, 5), 85, Sampling::S422));
    ok &= write(dir, "scene-96x65-taller.jpg",
                encodeJpeg(documentScene(96, 65, 6), 85, Sampling::S422));
    ok &= write(dir, "cmyk-32x16.jpg", encodeCmykJpeg(32, 16, 85));
    ok &= write(dir, "cut-in-scan.jpg", cut(frame, scan + (frame.size() - scan) / 2));
    ok &= write(dir, "cut-before-scan.jpg", cut(frame, scan - 4));
    ok &= write(dir, "trailing-zeros.jpg", trailing);
    ok &= write(dir, "no-end-marker.jpg", noEnd);
    ok &= write(dir, "damaged-scan.jpg", damaged);
    ok &= write(dir, "height-zero.jpg", badHeader);
    ok &= write(dir, "extraneous-bytes.jpg", extraneous);
    if (!ok) {
        std::fprintf(stderr, "could not write the corpus into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
