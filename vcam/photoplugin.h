/* The plugin that draws the virtual camera's photograph-like scene (libvcamphoto.so). It
 * links OpenCV, which the device library must not bring into every program it is preloaded
 * into, so frames.cpp loads it only when a node asks for that look. */
#ifndef VCAM_PHOTOPLUGIN_H
#define VCAM_PHOTOPLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* desk, light and content count in the order of photoscenes.h's enums. */
struct vcam_photo_params {
    int desk;    /* light wood, dark wood, pink, grey, black, cluttered */
    int light;   /* even, lamp left, dark half, vignette, shade, spot */
    int content; /* text, dense text, table, dark photo, colour header, receipt */
    int shadow;  /* nonzero: a soft shadow across the page */
    double perspective;
    double tilt; /* degrees, clockwise on screen */
    double centre_x, centre_y;
    int page_width, page_height; /* the page's upright size in frame pixels */
    unsigned seed;
};

/* Draws the scene at width x height into rgb (R, G, B bytes, rows packed), without a JPEG
 * round trip. Returns 0, or -1 for bad parameters or a failure of the drawing. */
int vcam_photo_render(const struct vcam_photo_params *params, int width, int height,
                      unsigned char *rgb);
typedef int (*vcam_photo_render_fn)(const struct vcam_photo_params *, int, int, unsigned char *);

#ifdef __cplusplus
}
#endif

#endif /* VCAM_PHOTOPLUGIN_H */
