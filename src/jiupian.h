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
int Mjpeg2RgbConvertEx(unsigned char *data, int length, cv::Mat &out);

// The same decode at 1/scale of the frame's size (the library's DCT scaling; scale 1, 2, 4 or 8)
// into out (CV_8UC4), each pixel the 32-bit word 0xffRRGGBB in the machine's byte order, the
// layout of QImage::Format_RGB32. The same failures give -1; a frame whose scaled size exceeds
// the matrix among them.
int Mjpeg2Rgb32ConvertEx(const unsigned char *data, int length, cv::Mat &out, int scale);

// Makes cinfo read from the size bytes at buffer; empty input is a fatal library error.
void jpeg_mem_src_tj(jpeg_decompress_struct *cinfo, const unsigned char *buffer,
                     unsigned long size);

// The error manager's error_exit: returns to the decoder's recovery point, never to its caller.
[[noreturn]] void MyErrorExit(jpeg_common_struct *cinfo);

// Copies width pixels of 3 bytes each from src to dst, byte order unchanged.
void CovertOneLine(int width, const unsigned char *src, unsigned char *dst);

#endif // JIUPIAN_H
