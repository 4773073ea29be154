#include "frames.h"

#include "photoplugin.h"
#include "stamp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/syscall.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace vcam {
namespace {

constexpr double pi = 3.14159265358979323846;

// Deterministic hash for the page's word layout.
uint32_t mix(uint32_t a, uint32_t b) {
    // Unsigned arithmetic wraps by definition, so the same page comes out on each run and machine.
    // Changing a constant here changes the whole layout of words and paragraphs.
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Where the page has ink: lines of words with ragged ends, a heading and paragraph
// breaks, at (u, v) in [0, 1).
bool pageInk(double u, double v) {
    const int lines = 34;
    const double margin = 0.09;
    // Leaving the margins out first also keeps the line number computed below within 0 to 33.
    if (u < margin || u >= 1 - margin || v < 0.08 || v >= 0.93)
        return false;
    const double lv = (v - 0.08) / (0.93 - 0.08) * lines;
    const int line = static_cast<int>(lv);
    const double inLine = lv - line;
    const bool heading = line == 0;
    if (inLine < (heading ? 0.15 : 0.32) || inLine > 0.78)
        return false;
    if (line == 1 || (line > 2 && mix(line, 99) % 7 == 0))
        return false; // blank line between paragraphs
    // Rescaled so that 0 to 1 spans the text between the margins. The heading stops at 0.45, a
    // short line at 0.35 and the others at 0.97.
    const double x = (u - margin) / (1 - 2 * margin);
    const double end = heading ? 0.45 : (mix(line + 1, 98) % 7 == 0 ? 0.35 : 0.97);
    if (x > end)
        return false;
    // Words of 3 to 10 letters with a gap of one letter.
    double pos = 0;
    for (uint32_t w = 0; pos < 1.0; ++w) {
        // The words are laid out from the left until one reaches x. If the first has 5 letters it
        // covers 0 to 0.065 and the next begins at 0.078, so x = 0.07 lies in the gap and the loop
        // ends there without ink.
        const double len = (3 + mix(line, w) % 8) * 0.013;
        if (x >= pos && x < pos + len)
            return true;
        pos += len + 0.013;
        if (x < pos)
            return false;
    }
    return false;
}

// The page's ink as a bitmap, finer than the page ever appears in a frame, so that
// rendering a pose is one look-up a pixel.
struct PageMask {
    // The sides are in the ratio 1 to 1.414, as for the page in renderScene(), so letters are not
    // stretched. One byte a pixel makes about 3 MB.
    static constexpr int width = 1448, height = 2048;
    std::vector<unsigned char> ink;
    PageMask() : ink(static_cast<size_t>(width) * height) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                ink[static_cast<size_t>(y) * width + x] =
                    pageInk((x + 0.5) / width, (y + 0.5) / height);
    }
    // Both coordinates must be at least 0 and below 1: u = 1 would read from the next row, and v =
    // 1 past the end of the bitmap.
    bool at(double u, double v) const {
        return ink[static_cast<size_t>(v * height) * width + static_cast<size_t>(u * width)];
    }
};

const PageMask &pageMask() {
    // Never destroyed: a node's producer may be rendering while the program exits.
    static const PageMask *mask = new PageMask;
    return *mask;
}

// Makes the area under the stamp colourless, with a border of two rows and about one chroma
// sample, so that the scene's colour does not bleed into the black and white cells. stampNumber()
// writes luma only, so this is needed once per drawn picture and not once per frame.
void fillStampChroma(Planes &p) {
    int y0, y1, x0, x1, dummy;
    stamp::rowSpan(p.height, y0, y1);
    stamp::cellSpan(p.width, 0, x0, dummy);
    stamp::cellSpan(p.width, stamp::cells - 1, dummy, x1);
    const int cw = p.chromaWidth();
    for (int y = std::max(0, y0 - 2); y < std::min(p.height, y1 + 2); ++y)
        for (int x = std::max(0, x0 / 2 - 1); x < std::min(cw, x1 / 2 + 1); ++x) {
            p.u[static_cast<size_t>(y) * cw + x] = 128;
            p.v[static_cast<size_t>(y) * cw + x] = 128;
        }
}

// Removes the DHT segments before the scan, as many UVC cameras send their frames; a
// decoder then uses the standard tables, which are what the encoder used.
void stripHuffmanTables(std::vector<unsigned char> &jpeg) {
    std::vector<unsigned char> out;
    out.reserve(jpeg.size());
    // Starts behind the two-byte start marker. Each segment is a two-byte marker and a big-endian
    // length that counts itself but not the marker: FF C4 00 1F has length 31 and takes 33 bytes.
    // Lengths are used as they stand, so the input must be a well-formed JPEG, as encode() gets
    // from the encoder.
    size_t i = 2;
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const unsigned char marker = jpeg[i + 1];
        const size_t len = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
        // After the scan header comes entropy-coded data that has no segment lengths, so the walk
        // ends here and the rest is copied whole.
        if (marker == 0xDA)
            break;
        if (marker != 0xC4)
            out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + len);
        i += 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + i, jpeg.end());
    jpeg.swap(out);
}

// Offset of the first byte of entropy-coded data, or 0.
size_t scanStart(const std::vector<unsigned char> &jpeg) {
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const size_t len = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA)
            return i + 2 + len;
        i += 2 + len;
    }
    // Zero cannot be mistaken for a real offset, because a JPEG begins with its start marker.
    return 0;
}

void corrupt(std::vector<unsigned char> &jpeg) {
    const size_t start = scanStart(jpeg);
    // A scan shorter than 64 bytes, or none at all, is left as it is.
    if (start == 0 || jpeg.size() < start + 64)
        return;
    // Garbage (without 0xFF, so no marker appears) over a stretch in the middle of the scan.
    const size_t from = start + (jpeg.size() - start) / 3;
    // With the scan at 600 in a frame of 9600 bytes, the damage covers 3600 up to 4800. The last
    // two bytes, where the end marker sits, are spared, and so are the headers: the frame still
    // looks like a whole JPEG and only its picture suffers.
    const size_t to = std::min(jpeg.size() - 2, from + std::max<size_t>(64, jpeg.size() / 8));
    // The fixed seed makes the damage repeatable.
    uint32_t r = 12345;
    for (size_t i = from; i < to; ++i) {
        r = r * 1103515245u + 12345u;
        jpeg[i] = static_cast<unsigned char>((r >> 16) % 255);
    }
}

// Pads the frame with comment segments until it is longer than `atLeast` bytes.
void oversize(std::vector<unsigned char> &jpeg, size_t atLeast) {
    std::vector<unsigned char> pad;
    // Each pass adds 65537 bytes: the marker, and the largest length its field can hold. The
    // result therefore exceeds atLeast by no more than 65537 bytes, within the room that
    // bufferSize() adds, and a frame that is already longer gets nothing.
    while (jpeg.size() + pad.size() <= atLeast) {
        const size_t len = 65535;
        pad.insert(pad.end(), {0xFF, 0xFE, static_cast<unsigned char>(len >> 8),
                               static_cast<unsigned char>(len & 0xff)});
        pad.insert(pad.end(), len - 2, 0x20);
    }
    // The padding goes behind the start marker, which has to stay first.
    jpeg.insert(jpeg.begin() + 2, pad.begin(), pad.end());
}

// Puts count bytes that belong to no segment just before the scan's SOS marker, as some
// cameras send in every frame: decoders skip them with a warning and lose no picture data.
void addExtraneousBytes(std::vector<unsigned char> &jpeg, int count) {
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA)
        i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    if (i + 4 <= jpeg.size() && jpeg[i] == 0xFF)
        jpeg.insert(jpeg.begin() + static_cast<long>(i), static_cast<size_t>(count), 0);
}

// Each pair of pixels becomes Y, U, Y, V: two luma values around the chroma they share. The planes
// hold chroma for each row, so none is lost here.
void toYuyv(const Planes &p, std::vector<unsigned char> &out) {
    out.resize(static_cast<size_t>(p.width) * p.height * 2);
    const int cw = p.chromaWidth();
    unsigned char *d = out.data();
    for (int y = 0; y < p.height; ++y) {
        const unsigned char *ys = &p.y[static_cast<size_t>(y) * p.width];
        const unsigned char *us = &p.u[static_cast<size_t>(y) * cw];
        const unsigned char *vs = &p.v[static_cast<size_t>(y) * cw];
        for (int x = 0; x < p.width; x += 2) {
            *d++ = ys[x];
            *d++ = us[x / 2];
            *d++ = x + 1 < p.width ? ys[x + 1] : ys[x];
            *d++ = vs[x / 2];
        }
    }
}

// NV12: the luma plane, then the chroma pairs of every second row.
void toNv12(const Planes &p, std::vector<unsigned char> &out) {
    // NV12 has half the chroma rows of the planes. Those of the even rows are taken as they are,
    // without averaging in the odd ones. A frame of 640x480 needs 307200 bytes of luma and 153600
    // of chroma.
    const size_t luma = static_cast<size_t>(p.width) * p.height;
    const int cw = p.chromaWidth();
    out.resize(luma + static_cast<size_t>(p.width) * ((p.height + 1) / 2));
    std::copy(p.y.begin(), p.y.end(), out.begin());
    unsigned char *d = out.data() + luma;
    for (int y = 0; y < p.height; y += 2) {
        const unsigned char *us = &p.u[static_cast<size_t>(y) * cw];
        const unsigned char *vs = &p.v[static_cast<size_t>(y) * cw];
        for (int x = 0; x + 1 < p.width; x += 2) {
            *d++ = us[x / 2];
            *d++ = vs[x / 2];
        }
        // An odd width leaves one byte after the pairs; filling it keeps the chroma rows exactly
        // one width apart, as the buffer was sized.
        if (p.width % 2)
            *d++ = us[cw - 1];
    }
}

// Video levels (luma 16-235, chroma 16-240) stretched to the full 0-255 range that JPEG
// files, a camera's Motion-JPEG frames among them, use.
void toFullRange(const Planes &in, Planes &out) {
    // Computed once for all 256 values, then each sample is a look-up. Luma 16 becomes 0, 126
    // becomes 128 and 235 becomes 255. The limits catch values outside the video range and chroma
    // 240, which would round to 256.
    static const auto tables = [] {
        std::array<std::array<unsigned char, 256>, 2> t{};
        for (int v = 0; v < 256; ++v) {
            t[0][v] = static_cast<unsigned char>(
                std::min(255.0, std::max(0.0, std::round((v - 16) * 255.0 / 219.0))));
            t[1][v] = static_cast<unsigned char>(
                std::min(255.0, std::max(0.0, std::round(128 + (v - 128) * 255.0 / 224.0))));
        }
        return t;
    }();
    // The result goes to planes of its own because the input may be a cached pose, which must stay
    // at video levels for the frames that follow.
    out.width = in.width;
    out.height = in.height;
    out.y.resize(in.y.size());
    out.u.resize(in.u.size());
    out.v.resize(in.v.size());
    std::transform(in.y.begin(), in.y.end(), out.y.begin(),
                   [](unsigned char v) { return tables[0][v]; });
    std::transform(in.u.begin(), in.u.end(), out.u.begin(),
                   [](unsigned char v) { return tables[1][v]; });
    std::transform(in.v.begin(), in.v.end(), out.v.begin(),
                   [](unsigned char v) { return tables[1][v]; });
}

// The limits come before the cast, since converting a double that does not fit the target type is
// undefined.
unsigned char clamp255(double v) {
    return static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::round(v))));
}

// The photograph-like look's plugin, loaded on first use and kept: it links OpenCV, which
// the device library must not bring into every program it is preloaded into.
vcam_photo_render_fn photoRenderer(std::string &error) {
    static std::once_flag once;
    static vcam_photo_render_fn render = nullptr;
    static std::string why;
    std::call_once(once, [] {
        void *plugin = dlopen(VCAM_PHOTO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!plugin) {
            const char *e = dlerror();
            why = std::string("cannot load the photograph-like scene's plugin: ") +
                  (e ? e : VCAM_PHOTO_PLUGIN);
            return;
        }
        render = reinterpret_cast<vcam_photo_render_fn>(dlsym(plugin, "vcam_photo_render"));
        if (!render)
            why = std::string("the plugin " VCAM_PHOTO_PLUGIN " has no vcam_photo_render");
    });
    if (!render)
        error = why;
    return render;
}

// Packed R, G, B bytes to the planes at video levels (BT.601, as the scene's frames are),
// each chroma sample the mean of its two pixels.
void rgbToPlanes(const std::vector<unsigned char> &rgb, Planes &out) {
    const int w = out.width, cw = out.chromaWidth();
    for (int y = 0; y < out.height; ++y) {
        const unsigned char *s = &rgb[static_cast<size_t>(y) * w * 3];
        unsigned char *yrow = &out.y[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; ++x)
            yrow[x] = clamp255(16 + (219.0 / 255) * (0.299 * s[3 * x] + 0.587 * s[3 * x + 1] +
                                                     0.114 * s[3 * x + 2]));
        for (int c = 0; c < cw; ++c) {
            const int a = 2 * c, b = std::min(w - 1, 2 * c + 1);
            const double r = (s[3 * a] + s[3 * b]) / 2.0, g = (s[3 * a + 1] + s[3 * b + 1]) / 2.0,
                         bl = (s[3 * a + 2] + s[3 * b + 2]) / 2.0;
            out.u[static_cast<size_t>(y) * cw + c] =
                clamp255(128 + (224.0 / 255) * (-0.168736 * r - 0.331264 * g + 0.5 * bl));
            out.v[static_cast<size_t>(y) * cw + c] =
                clamp255(128 + (224.0 / 255) * (0.5 * r - 0.418688 * g - 0.081312 * bl));
        }
    }
}

} // namespace

// Discards the old picture even if the size is unchanged: luma becomes 0 and chroma the neutral
// 128. Chroma has the full number of rows, half as wide.
void Planes::resize(int w, int h) {
    width = w;
    height = h;
    y.assign(static_cast<size_t>(w) * h, 0);
    u.assign(static_cast<size_t>(chromaWidth()) * h, 128);
    v.assign(static_cast<size_t>(chromaWidth()) * h, 128);
}

int poseOfFrame(const SceneParams &scene, int fps, long number) {
    if (scene.poses <= 1)
        return 0;
    // The length of one there-and-back movement in frames; it must be above zero. With 5 poses, a
    // period of 4 and 15 fps it is 60: frame 0 shows pose 0, frame 15 pose 2, frame 30 pose 4, and
    // frame 45 pose 2 again on the way back.
    const double cycle = scene.period * fps;
    const double s = std::fmod(static_cast<double>(number), cycle) / cycle;
    const double t = s < 0.5 ? 2 * s : 2 - 2 * s; // there and back again
    return static_cast<int>(std::lround(t * (scene.poses - 1)));
}

// Draws into planes that the caller has already sized; all of the picture is overwritten. The
// number is stamped later, so the result can be cached by pose.
void renderScene(const SceneParams &scene, int pose, Planes &out) {
    const int w = out.width, h = out.height, cw = out.chromaWidth();
    // The first pose gives -1 and the last 1, so the middle one of an odd number has the page
    // centred and at its basic tilt. A single pose gives 0, which also avoids dividing by zero.
    const double t = scene.poses > 1 ? 2.0 * pose / (scene.poses - 1) - 1.0 : 0.0; // -1..1
    const double angle = (scene.tilt + scene.turn * t) * pi / 180.0;
    const double pageH = 0.80 * h, pageW = pageH / 1.414;
    const double cx = (0.5 + scene.drift * t) * w, cy = (0.5 + 0.3 * scene.drift * t) * h;
    const double ca = std::cos(angle), sa = std::sin(angle);
    const PageMask &mask = pageMask();
    // Page coordinates (u, v in [0, 1)) of a pixel, by inverse rotation about the centre;
    // stepping along a row adds a constant, so each row is the desk, then the page over one
    // span of columns, then the desk again.
    const double du = ca / pageW, dv = -sa / pageH;
    // Columns where start + step * x lies in [0, 1), clipped to [lo, hi).
    auto inside = [](double start, double step, int &lo, int &hi) {
        // On an upright page v does not change along a row, so the row is either wholly within
        // that range or wholly outside it.
        if (step == 0) {
            if (start < 0 || start >= 1)
                hi = lo;
            return;
        }
        // Solves for the columns where the value reaches 0 and 1; a negative step reaches 1 first,
        // hence the swap. Rounding both ends up includes the first and excludes the second: start
        // -1 and step 0.25 give 4 and 8, so columns 4 to 7.
        double a = (0 - start) / step, b = (1 - start) / step;
        if (a > b)
            std::swap(a, b);
        lo = std::max(lo, static_cast<int>(std::ceil(a)));
        hi = std::min(hi, static_cast<int>(std::ceil(b)));
    };
    for (int y = 0; y < h; ++y) {
        const double ry = y + 0.5 - cy;
        // The page coordinates at the centre of the row's first pixel; du and dv lead from there
        // to any other column.
        const double u0 = ((0.5 - cx) * ca + ry * sa) / pageW + 0.5;
        const double v0 = (-(0.5 - cx) * sa + ry * ca) / pageH + 0.5;
        unsigned char *yrow = &out.y[static_cast<size_t>(y) * w];
        unsigned char *urow = &out.u[static_cast<size_t>(y) * cw];
        unsigned char *vrow = &out.v[static_cast<size_t>(y) * cw];
        int lo = 0, hi = w;
        // The second call narrows the span left by the first, so what remains lies within the page
        // in both directions.
        inside(u0, du, lo, hi);
        inside(v0, dv, lo, hi);
        if (hi < lo)
            hi = lo;
        // The desk: a dark, slightly warm surface, lighter towards the top (the lamp).
        const unsigned char desk = static_cast<unsigned char>(78 - 30.0 * y / h);
        // The row is filled with desk from edge to edge and the page drawn over it. Luma falls
        // from 78 at the top to about 48 at the bottom.
        std::memset(yrow, desk, static_cast<size_t>(w));
        std::memset(urow, 118, static_cast<size_t>(cw));
        std::memset(vrow, 136, static_cast<size_t>(cw));
        for (int x = lo; x < hi; ++x) {
            // Rounding at the span's ends may step just outside the page.
            const double u = std::min(std::max(u0 + du * x, 0.0), 0.9999999);
            const double v = std::min(std::max(v0 + dv * x, 0.0), 0.9999999);
            yrow[x] = mask.at(u, v) ? 45 : 228;
        }
        if (lo < hi) {
            // A chroma sample covers two columns, so the span is widened to whole samples: columns
            // 101 to 199 take samples 50 to 99. A sample shared by page and desk turns neutral.
            std::memset(urow + lo / 2, 128, static_cast<size_t>((hi + 1) / 2 - lo / 2));
            std::memset(vrow + lo / 2, 128, static_cast<size_t>((hi + 1) / 2 - lo / 2));
        }
    }
    // Has to follow the rows, which would otherwise paint desk colour back over the stamp's
    // surroundings.
    fillStampChroma(out);
}

bool renderPhoto(const SceneParams &scene, int pose, unsigned seed, Planes &out,
                 std::string &error) {
    const vcam_photo_render_fn render = photoRenderer(error);
    if (!render)
        return false;
    // The pose as the plain scene has it: the same page, turned and moved the same way.
    const int w = out.width, h = out.height;
    const double t = scene.poses > 1 ? 2.0 * pose / (scene.poses - 1) - 1.0 : 0.0; // -1..1
    vcam_photo_params p{};
    p.desk = static_cast<int>(scene.desk);
    p.light = static_cast<int>(scene.light);
    p.content = static_cast<int>(scene.content);
    p.shadow = scene.shadow;
    p.perspective = scene.perspective;
    p.tilt = scene.tilt + scene.turn * t;
    p.centre_x = (0.5 + scene.drift * t) * w;
    p.centre_y = (0.5 + 0.3 * scene.drift * t) * h;
    p.page_height = std::max(1, static_cast<int>(std::lround(0.80 * h)));
    p.page_width = std::max(1, static_cast<int>(std::lround(0.80 * h / 1.414)));
    p.seed = seed;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    if (render(&p, w, h, rgb.data()) != 0) {
        error = "the photograph-like scene could not be drawn at " + std::to_string(w) + "x" +
                std::to_string(h);
        return false;
    }
    rgbToPlanes(rgb, out);
    fillStampChroma(out);
    return true;
}

void renderPattern(Planes &out) {
    // Eight vertical colour bars (white, yellow, cyan, green, magenta, red, blue, black).
    static const unsigned char bars[8][3] = {{235, 128, 128}, {210, 16, 146},  {170, 166, 16},
                                             {145, 54, 34},   {106, 202, 222}, {81, 90, 240},
                                             {41, 240, 110},  {16, 128, 128}};
    const int cw = out.chromaWidth();
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            // Scales the column to a bar: at a width of 640 each is 80 wide, so column 79 is still
            // white and column 80 yellow.
            const int b = std::min(7, x * 8 / out.width);
            out.y[static_cast<size_t>(y) * out.width + x] = bars[b][0];
            // Two columns share a chroma sample, which is written at the even one.
            if ((x & 1) == 0) {
                out.u[static_cast<size_t>(y) * cw + x / 2] = bars[b][1];
                out.v[static_cast<size_t>(y) * cw + x / 2] = bars[b][2];
            }
        }
    fillStampChroma(out);
}

// Sets dark cells as well as light ones, so no trace of an earlier number is left when planes are
// reused. The values are the ends of the video range, which toFullRange() turns into 0 and 255 for
// Motion-JPEG.
void stampNumber(long number, Planes &p) {
    int y0, y1;
    stamp::rowSpan(p.height, y0, y1);
    for (int c = 0; c < stamp::cells; ++c) {
        int x0, x1;
        stamp::cellSpan(p.width, c, x0, x1);
        const unsigned char value = stamp::cellWhite(number, c) ? 235 : 16;
        for (int y = y0; y < y1; ++y)
            std::memset(&p.y[static_cast<size_t>(y) * p.width + x0], value,
                        static_cast<size_t>(x1 - x0));
    }
}

bool readWholeFile(const std::string &path, std::vector<unsigned char> &out) {
    // Raw system calls: this runs inside the preloaded library, whose own open must not
    // see it.
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    out.clear();
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read before any data arrives is no failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and counts as success, for an empty file too. On an error
        // the function returns false and `out` may hold the part read so far.
        if (n <= 0) {
            syscall(SYS_close, fd);
            return n == 0;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
}

// A file that cannot be read is left out and the others move up. Having none at all is reported
// only when fileFrame() needs one.
FrameMaker::FrameMaker(const Node &node) : node_(node) {
    for (const auto &f : node_.files) {
        std::vector<unsigned char> bytes;
        if (readWholeFile(f, bytes))
            files_.push_back(std::move(bytes));
    }
}

// Both handles are created at first use, so either may still be null.
FrameMaker::~FrameMaker() {
    if (compressor_)
        tjDestroy(compressor_);
    if (decompressor_)
        tjDestroy(decompressor_);
}

uint32_t FrameMaker::bufferSize(const Node &node, uint32_t fourcc, int width, int height) {
    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    uint32_t size = pixels * 2;
    if (fourcc == V4L2_PIX_FMT_NV12) // luma, and chroma pairs for every second row
        size = pixels + static_cast<uint32_t>(width) * static_cast<uint32_t>((height + 1) / 2);
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
        // Room for the padded frames of an "oversized" fault.
        for (const auto &r : node.frameFaults)
            if (r.kind == FrameFault::Oversized)
                size = std::max(size, pixels * 3 + 2 * 65536);
        // A tiny frame's picture data and its extraneous bytes fit too.
        if (node.extraneous > 0)
            size = std::max(size, pixels * 2 + static_cast<uint32_t>(node.extraneous));
    }
    return size;
}

const Planes *FrameMaker::planesFor(long number, int width, int height, std::string &error) {
    if (node_.source == Source::Pattern) {
        if (scratch_.width != width || scratch_.height != height) {
            scratch_.resize(width, height);
            renderPattern(scratch_);
        }
        stampNumber(number, scratch_);
        return &scratch_;
    }
    const auto key = std::make_pair(width, height);
    recentSizes_.erase(std::remove(recentSizes_.begin(), recentSizes_.end(), key),
                       recentSizes_.end());
    recentSizes_.push_back(key);
    if (recentSizes_.size() > 2) {
        poses_.erase(recentSizes_.front());
        recentSizes_.erase(recentSizes_.begin());
    }
    auto &slots = poses_[key];
    if (slots.empty())
        slots.resize(static_cast<size_t>(std::max(1, node_.scene.poses)));
    const int pose = poseOfFrame(node_.scene, node_.fps, number);
    auto &slot = slots[static_cast<size_t>(pose)];
    if (!slot) {
        slot = std::make_unique<Planes>();
        slot->resize(width, height);
        if (!node_.scene.photo) {
            renderScene(node_.scene, pose, *slot);
        } else if (!renderPhoto(node_.scene, pose, static_cast<unsigned>(node_.number) + 1, *slot,
                                error)) {
            slot.reset();
            return nullptr;
        }
    }
    // The stamp's cells are all rewritten, so the cached pose can carry it.
    stampNumber(number, *slot);
    return slot.get();
}

// Expects planes already stretched to full range. For a grey frame the chroma planes are passed
// but not encoded, which gives a JPEG with a single component.
bool FrameMaker::encode(const Planes &p, bool grey, std::vector<unsigned char> &out,
                        std::string &error) {
    if (!compressor_ && !(compressor_ = tjInitCompress())) {
        error = "cannot start the JPEG encoder";
        return false;
    }
    const unsigned char *planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int strides[3] = {p.width, p.chromaWidth(), p.chromaWidth()};
    // A null pointer makes the library allocate the output itself, so the result must go back
    // through tjFree(), on failure too.
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(compressor_, planes, p.width, strides, p.height,
                                grey ? TJSAMP_GRAY : TJSAMP_422, &jpeg, &size, node_.quality,
                                0) != 0) {
        error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor_);
        tjFree(jpeg);
        return false;
    }
    out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    if (!node_.huffman)
        stripHuffmanTables(out);
    return true;
}

bool FrameMaker::fileFrame(long number, uint32_t fourcc, int width, int height, Frame &out,
                           std::string &error) {
    if (files_.empty()) {
        error = "no JPEG file of the scenario could be read";
        return false;
    }
    // The files repeat in turn: with three of them, frame 7 shows the second.
    const auto &file = files_[static_cast<size_t>(number) % files_.size()];
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
        // The file's bytes are passed on unchanged, whatever size was asked for. The frame then
        // reports the size in the JPEG's header, or keeps the one set by make() if the header
        // cannot be read.
        out.bytes = file;
        int w = 0, h = 0, sub = 0, cs = 0;
        if (!decompressor_)
            decompressor_ = tjInitDecompress();
        if (decompressor_ &&
            tjDecompressHeader3(decompressor_, file.data(), file.size(), &w, &h, &sub, &cs) == 0) {
            out.width = w;
            out.height = h;
        }
        return true;
    }
    // Raw formats get the picture decoded and scaled (nearest pixel) to the size asked.
    if (!decompressor_ && !(decompressor_ = tjInitDecompress())) {
        error = "cannot start the JPEG decoder";
        return false;
    }
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(decompressor_, file.data(), file.size(), &w, &h, &sub, &cs) != 0) {
        error = "a scenario file is no JPEG";
        return false;
    }
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    // A pitch of 0 means rows without padding, which is how the buffer is sized and indexed below.
    if (tjDecompress2(decompressor_, file.data(), file.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) !=
        0) {
        error = "a scenario file does not decode";
        return false;
    }
    Planes p;
    p.resize(width, height);
    const int cw = p.chromaWidth();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Multiplying before dividing keeps the fraction: for a 960-row picture in a 480-row
            // frame, row 10 takes source row 20.
            const unsigned char *s = &rgb[(static_cast<size_t>(y) * h / height * w +
                                           static_cast<size_t>(x) * w / width) *
                                          3];
            const double r = s[0], g = s[1], b = s[2];
            // Weights for video levels: black gives 16, and white 16 + 0.859 * 255, which rounds
            // to 235.
            p.y[static_cast<size_t>(y) * width + x] =
                clamp255(16 + 0.257 * r + 0.504 * g + 0.098 * b);
            // The pair's chroma comes from its even column alone, without averaging.
            if ((x & 1) == 0) {
                p.u[static_cast<size_t>(y) * cw + x / 2] =
                    clamp255(128 - 0.148 * r - 0.291 * g + 0.439 * b);
                p.v[static_cast<size_t>(y) * cw + x / 2] =
                    clamp255(128 + 0.439 * r - 0.368 * g - 0.071 * b);
            }
        }
    if (fourcc == V4L2_PIX_FMT_NV12)
        toNv12(p, out.bytes);
    else
        toYuyv(p, out.bytes);
    return true;
}

bool FrameMaker::make(long number, uint32_t fourcc, int width, int height, Frame &out,
                      std::string &error) {
    out = Frame{};
    out.number = number;
    out.fourcc = fourcc;
    const FrameFaultRule *fault = node_.frameFault(number);
    const FrameFault kind = fault ? fault->kind : FrameFault::None;
    if (kind == FrameFault::Size) {
        width = fault->size.width;
        height = fault->size.height;
    }
    out.width = width;
    out.height = height;
    if (node_.source == Source::Files) {
        if (!fileFrame(number, fourcc, width, height, out, error))
            return false;
    } else {
        const Planes *planes = planesFor(number, width, height, error);
        if (!planes)
            return false;
        const Planes &p = *planes;
        if (fourcc == V4L2_PIX_FMT_MJPEG) {
            toFullRange(p, full_);
            if (!encode(full_, kind == FrameFault::Grey, out.bytes, error))
                return false;
        } else if (fourcc == V4L2_PIX_FMT_NV12) {
            toNv12(p, out.bytes);
        } else {
            // YUYV, and the bytes of any other raw format the scenario names.
            toYuyv(p, out.bytes);
        }
    }
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
        if (kind == FrameFault::Corrupt)
            corrupt(out.bytes);
        else if (kind == FrameFault::Truncated || kind == FrameFault::Error)
            out.bytes.resize(out.bytes.size() / 2);
        else if (kind == FrameFault::Oversized)
            oversize(out.bytes, static_cast<size_t>(width) * height * 3);
        // Last, so that the faults above find the segments where they look for them.
        if (node_.extraneous > 0)
            addExtraneousBytes(out.bytes, node_.extraneous);
    } else if (kind == FrameFault::Truncated || kind == FrameFault::Error) {
        out.bytes.resize(out.bytes.size() / 2);
    } else if (kind == FrameFault::Corrupt) {
        for (size_t i = out.bytes.size() / 3; i < out.bytes.size() / 2; ++i)
            out.bytes[i] = static_cast<unsigned char>(i * 37);
    }
    return true;
}

} // namespace vcam
