// Makes the frames a node sends: the generated scene (plain or photograph-like) or test
// pattern with its frame number stamped in, or the scenario's JPEG files, encoded as the
// negotiated format asks and spoilt as the scenario's frame faults say.
#pragma once

#include "scenario.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vcam {

struct Frame {
    long number = -1;
    uint32_t fourcc = 0;
    int width = 0, height = 0; // the size the frame was made at
    std::vector<unsigned char> bytes;
};

// Planar Y, Cb, Cr at 4:2:2 (chroma at half width, full height).
struct Planes {
    int width = 0, height = 0;
    std::vector<unsigned char> y, u, v;
    int chromaWidth() const { return (width + 1) / 2; }
    void resize(int w, int h);
};

// Renders the scene's pose `pose` of `poses` at the planes' size.
void renderScene(const SceneParams &scene, int pose, Planes &out);
// The photograph-like look of the same pose (scene.photo), drawn by the plugin with `seed`.
// Returns false with error set if the plugin cannot be loaded or fails.
bool renderPhoto(const SceneParams &scene, int pose, unsigned seed, Planes &out,
                 std::string &error);
void renderPattern(Planes &out);
void stampNumber(long number, Planes &planes);
// The pose that frame `number` shows at `fps` frames a second.
int poseOfFrame(const SceneParams &scene, int fps, long number);

// Not thread-safe: each node's producer thread owns one.
class FrameMaker {
public:
    explicit FrameMaker(const Node &node);
    ~FrameMaker();
    FrameMaker(const FrameMaker &) = delete;
    FrameMaker &operator=(const FrameMaker &) = delete;

    // The frame `number` in `fourcc` at width x height (the negotiated format); the
    // scenario's faults may change its size or spoil it. Returns false with error set if
    // the frame cannot be made.
    bool make(long number, uint32_t fourcc, int width, int height, Frame &out, std::string &error);
    // Buffer length a buffer needs for frames of this format.
    static uint32_t bufferSize(const Node &node, uint32_t fourcc, int width, int height);

private:
    // The stamped picture of frame `number`, or null with error set.
    const Planes *planesFor(long number, int width, int height, std::string &error);
    bool encode(const Planes &p, bool grey, std::vector<unsigned char> &out, std::string &error);
    bool fileFrame(long number, uint32_t fourcc, int width, int height, Frame &out,
                   std::string &error);

    Node node_;
    std::vector<std::vector<unsigned char>> files_;
    // Rendered poses by size; only the two most recently used sizes are kept.
    std::map<std::pair<int, int>, std::vector<std::unique_ptr<Planes>>> poses_;
    std::vector<std::pair<int, int>> recentSizes_;
    Planes scratch_;
    Planes full_; // the frame at JPEG's full range, for encoding
    void *compressor_ = nullptr;
    void *decompressor_ = nullptr;
};

// Reads a whole file with libc's own calls (bypassing the interposed ones).
bool readWholeFile(const std::string &path, std::vector<unsigned char> &out);

} // namespace vcam
