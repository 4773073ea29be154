// The photograph-like scene for the device library: the document tests' photoOfPage.
#include "photoplugin.h"

#include "photoscenes.h"

#include <cstring>
#include <exception>

namespace {

// The bound N comes from the table itself, so it follows when an entry is added. A number outside
// it leaves out as it was and returns false.
template <typename E, size_t N> bool pick(int i, const E (&values)[N], E &out) {
    if (i < 0 || static_cast<size_t>(i) >= N)
        return false;
    out = values[i];
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
vcam_photo_render(const vcam_photo_params *p, int width, int height, unsigned char *rgb) {
    // The position in each table is the number used by the C interface, so desk 2 is Desk::Pink.
    // Reordering a row would silently change what callers get.
    static const Desk desks[] = {Desk::LightWood, Desk::DarkWood, Desk::Pink,
                                 Desk::Grey,      Desk::Black,    Desk::Cluttered};
    static const Light lights[] = {Light::Even,     Light::LampLeft, Light::DarkHalf,
                                   Light::Vignette, Light::Shade,    Light::Spot};
    static const Content contents[] = {Content::Text,      Content::DenseText,    Content::Table,
                                       Content::DarkPhoto, Content::ColourHeader, Content::Receipt};
    if (!p || !rgb || width < 1 || height < 1 || p->page_width < 1 || p->page_height < 1)
        return -1;
    PhotoSetup setup{cv::Size(width, height),
                     cv::Size(p->page_width, p->page_height),
                     p->tilt,
                     cv::Point2f(float(p->centre_x), float(p->centre_y)),
                     Desk::DarkWood,
                     Light::Even,
                     Content::Text};
    if (!pick(p->desk, desks, setup.desk) || !pick(p->light, lights, setup.light) ||
        !pick(p->content, contents, setup.content))
        return -1;
    setup.shadow = p->shadow != 0;
    setup.perspective = p->perspective;
    setup.jpegQuality = 0;
    setup.seed = p->seed;
    try {
        const PhotoScene scene = photoOfPage(setup);
        // The copy below reads height rows of width * 3 bytes, so a scene of another size or pixel
        // type must be turned away first.
        if (scene.rgb.type() != CV_8UC3 || scene.rgb.cols != width || scene.rgb.rows != height)
            return -1;
        // A cv::Mat may pad its rows while the caller's buffer is packed, hence one copy per row:
        // at width 5, row 2 starts at byte 30.
        for (int y = 0; y < height; ++y)
            std::memcpy(rgb + static_cast<size_t>(y) * width * 3, scene.rgb.ptr(y),
                        static_cast<size_t>(width) * 3);
    } catch (const std::exception &) {
        // An exception must not cross the C interface, so it becomes the same -1 as bad
        // parameters.
        return -1;
    }
    return 0;
}
