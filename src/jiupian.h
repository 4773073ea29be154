#ifndef JIUPIAN_H
#define JIUPIAN_H

#include <opencv2/core.hpp>

// libjpeg's structures, declared here so that users of this header don't get libjpeg's macros.
struct jpeg_decompress_struct;
struct jpeg_common_struct;

// Decodes the JPEG image in the length bytes at data into out (CV_8UC3, R, G, B order) in place.
// Returns 0 on success, -1 on failure. A frame that fits the matrix is written into its top-left
// corner, row by row at the matrix's own row starts; pixels outside it keep what they held. A frame
// larger than the matrix, or a matrix of another type, gives -1 with the matrix untouched.
// Greyscale frames come out as grey RGB. After a fatal error in the scan data the rows already
// written stay and the others keep what they held; data that ends early is decoded as far as it
// goes and gives 0.
// whole, when given, is set to whether the frame came out whole: the matrix's exact size, and no
// sign from the library that picture data was lost (data ending early, corrupt entropy-coded
// data, a restart marker out of place). Warnings that lose nothing, such as extraneous bytes
// between markers, leave a frame whole. Always false when the result is -1.
int Mjpeg2RgbConvertEx(unsigned char *data, int length, cv::Mat &out, bool *whole = nullptr);

// The same decode at numerator/scale of the frame's size, each side rounded up (the library's DCT
// scaling; scale 1, 2, 4 or 8, numerator 1 to scale: 3/8, say) into out (CV_8UC4), each pixel
// the 32-bit word 0xffRRGGBB in the machine's byte order, the layout of QImage::Format_RGB32. The
// same failures give -1; a frame whose scaled size exceeds the matrix among them. whole as above:
// the scaled frame filled the matrix exactly, nothing lost.
int Mjpeg2Rgb32ConvertEx(const unsigned char *data, int length, cv::Mat &out, int scale,
                         int numerator = 1, bool *whole = nullptr);

// Makes cinfo read from the size bytes at buffer; empty input is a fatal library error.
void jpeg_mem_src_tj(jpeg_decompress_struct *cinfo, const unsigned char *buffer,
                     unsigned long size);

// The error manager's error_exit: returns to the decoder's recovery point, never to its caller.
[[noreturn]] void MyErrorExit(jpeg_common_struct *cinfo);

// Copies width pixels of 3 bytes each from src to dst, byte order unchanged.
void CovertOneLine(int width, const unsigned char *src, unsigned char *dst);

// ---- Document processing (grab thread only) ----

// Corners P0..P3 of the last outline found, full-frame pixels, as x0, y0, x1, y1, x2, y2, x3, y3;
// P0P1 and P2P3 are the rectangle's height sides. All zero until the first outline is found.
extern int CutPoint[8];
// The corners' bounding box (width and height are max - min, without +1), set by GetAngle.
extern int CutImgStartX, CutImgStartY, CutImgW, CutImgH;
// The document's size once upright, set by GetAngle.
extern int CutLastW, CutLastH;

// Finds the document (the largest bright region) in the width x height R, G, B frame at pixels,
// rows packed, stores its rectangle's corners in CutPoint and, if draw is 1, outlines it in green.
// Returns 0 when found, -1 when the frame has no region at all, -2 when every region is small;
// on -1 and -2 CutPoint and the pixels stay as they were.
int DrawingEdge(unsigned char *pixels, int width, int height, int draw);

// Steps of DrawingEdge. quarterGrey: the frame resized to a quarter (sizes truncated) with
// bilinear sampling and turned grey, first channel red. liftContrast: grey + 0.7 (127 -
// background) per pixel, truncated and limited to 0..255.
void quarterGrey(const cv::Mat &frame, cv::Mat &grey);
// The rest of DrawingEdge: finds the document on a quarter-size grey image of a frame and stores
// its corners in CutPoint, in the frame's pixels, as corners too; returns as DrawingEdge.
// drawOutline: the green outline through corners (frame pixels) on a picture of the frame at
// scale times its size, R, G, B or B, G, R, A.
int quarterOutline(const cv::Mat &grey, cv::Point2f corners[4]);
void drawOutline(cv::Mat &picture, const cv::Point2f corners[4], double scale);

// DrawingEdge for a width x height frame that the library decoded at a quarter (eighths 2) or a
// half (eighths 4) of its size into scaled, in Format_RGB32 pixels (0xffRRGGBB words): the
// outline is found on the quarter-size grey image made from it (scaledQuarterGrey), stored in
// CutPoint in the frame's pixels and, if draw is 1, drawn on it at its scale. Returns 0 when
// found; 1 when the full frame must decide (no bright region, one that is plainly not the page,
// or one touching the picture's border), CutPoint and the pixels untouched; -1 for other eighths.
int DrawingEdgeScaled(cv::Mat &scaled, int eighths, int width, int height, int draw);
// The quarter-size grey image of a width x height frame (sizes truncated, as quarterGrey's) from
// its decode at eighths 2 or 4 in Format_RGB32 pixels; a half-size decode is averaged two by two.
void scaledQuarterGrey(const cv::Mat &scaled, int eighths, int width, int height, cv::Mat &grey);
void liftContrast(const cv::Mat &grey, const cv::Mat &background, cv::Mat &lifted);

// Sets the bounding box and the upright size from the corners (CutPoint's layout) and returns the
// angle in degrees that rotateImage needs to stand the document upright.
float GetAngle(int *corners);

// The image turned clockwise on screen by degree about its centre, on a canvas just large enough
// for all of it; uncovered corners are black. src's pixels are not changed.
cv::Mat rotateImage(cv::Mat src, float degree);

// Paints white, in the caller's pixels, everything between the image borders and the outline of
// the large bright regions (the dark desk around a page).
void FN_DeleteBlackEdge(cv::Mat photo);

// Writes the R, G, B frame to path, in the format its extension names (".jpg", ".bmp", ".png",
// ".tif"). cutType 1 cuts out the document last outlined by DrawingEdge, upright; before any
// outline was found the whole frame is written. delBlackEdge paints the surroundings white.
// Returns 0 when the file was written completely; -1 when not, and then nothing this call began
// writing is left at path. Errors are logged, never thrown.
int capture(char *path, int cutType, bool delBlackEdge, cv::Mat frame);

#endif // JIUPIAN_H
