#ifndef DOCUMENT_PHOTOSCENES_H
#define DOCUMENT_PHOTOSCENES_H

// Frames that look like a camera's photographs of a page on a desk: textured desks, room light,
// shadows, optics blur, sensor noise and the camera's JPEG compression, with the page's true
// corners and region. The same description gives the same frame, bit for bit.

#include <opencv2/core.hpp>

#include <array>

enum class Desk { LightWood, DarkWood, Pink, Grey, Black, Cluttered };
// LampLeft: a lamp beyond the frame's left edge; DarkHalf: a soft shade over the right half;
// Shade: a deep shade with a sharp edge, as of a wall or a body; Spot: a bright spot of a lamp on
// the desk beside the page's lower right corner.
enum class Light { Even, LampLeft, DarkHalf, Vignette, Shade, Spot };
enum class Content { Text, DenseText, Table, DarkPhoto, ColourHeader, Receipt };

struct PhotoSetup {
    cv::Size frame;     // the camera's frame
    cv::Size page;      // the page's upright size in frame pixels
    double tilt;        // degrees, clockwise on screen
    cv::Point2f centre; // where the page's centre lies in the frame
    Desk desk;
    Light light;
    Content content;
    bool shadow = false;    // a soft shadow across the page, as of the camera's arm
    double perspective = 0; // the page's far edge this share of its width shorter
    int jpegQuality = 85;   // 0: no JPEG round trip
    unsigned seed = 1;
};

struct PhotoScene {
    cv::Mat rgb;                        // R, G, B, CV_8UC3
    std::array<cv::Point2f, 4> corners; // clockwise from the page's top left
    cv::Mat page;                       // CV_8UC1, 255 where the page lies in the frame
};

PhotoScene photoOfPage(const PhotoSetup &setup);

#endif // DOCUMENT_PHOTOSCENES_H
