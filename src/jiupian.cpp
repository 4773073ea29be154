#include "jiupian.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

namespace {

// libjpeg's standard error manager followed by the decoder's recovery point.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf recovery;
};

// Handed to the library when a frame's data runs out: a fake end-of-image marker.
unsigned char endOfImageFiller[4];

void init_mem_source(j_decompress_ptr) {}

boolean fill_mem_input_buffer(j_decompress_ptr cinfo) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    endOfImageFiller[0] = 0xFF;
    endOfImageFiller[1] = JPEG_EOI;
    cinfo->src->next_input_byte = endOfImageFiller;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    jpeg_source_mgr *src = cinfo->src;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        (void)src->fill_input_buffer(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

void term_source(j_decompress_ptr) {}

// Enough row pointers for the tallest row group the library hands out at once (an iMCU row at
// the largest sampling factor).
constexpr JDIMENSION kRowBatch = 4 * DCTSIZE;

// What the decoder writes: the library's colour space, its bytes a pixel, the DCT scaling.
struct OutputLayout {
    J_COLOR_SPACE space;
    int components;
    unsigned scaleDenominator;
};

// Decodes into rows of at most maxCols pixels, row y starting at pixels + y * step. The error
// exit jumps back into this function, so no object with a destructor may live here or in what
// it calls.
int decodeInto(const unsigned char *data, unsigned long length, unsigned char *pixels, size_t step,
               JDIMENSION maxCols, JDIMENSION maxRows, OutputLayout layout) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = MyErrorExit;
    if (setjmp(err.recovery)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src_tj(&cinfo, data, length);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = layout.scaleDenominator;
    // RGB is the default for colour frames anyway; greyscale frames become grey RGB, and
    // anything the library can't turn into RGB (CMYK, for one) fails in jpeg_start_decompress.
    cinfo.out_color_space = layout.space;
    // Refuse what doesn't fit before the library allocates anything for the image.
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width > maxCols || cinfo.output_height > maxRows ||
        cinfo.out_color_components != layout.components) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_start_decompress(&cinfo);
    // The library writes its rows straight into the matrix, several at a time.
    JSAMPROW rows[kRowBatch];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION count = std::min(kRowBatch, cinfo.output_height - cinfo.output_scanline);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = pixels + (cinfo.output_scanline + i) * step;
        // Our source never suspends, so no progress means the library is stuck.
        if (jpeg_read_scanlines(&cinfo, rows, count) == 0) {
            jpeg_destroy_decompress(&cinfo);
            return -1;
        }
    }
    // No jpeg_finish_decompress: what follows the last scan line is not examined.
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

} // namespace

void jpeg_mem_src_tj(j_decompress_ptr cinfo, const unsigned char *buffer, unsigned long size) {
    if (buffer == nullptr || size == 0)
        ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (cinfo->src == nullptr) {
        cinfo->src = static_cast<jpeg_source_mgr *>(cinfo->mem->alloc_small(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    }
    jpeg_source_mgr *src = cinfo->src;
    src->init_source = init_mem_source;
    src->fill_input_buffer = fill_mem_input_buffer;
    src->skip_input_data = skip_input_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = term_source;
    src->bytes_in_buffer = size;
    src->next_input_byte = buffer;
}

void MyErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->recovery, 1);
}

void CovertOneLine(int width, const unsigned char *src, unsigned char *dst) {
    for (int x = 0; x < width; ++x) {
        dst[3 * x] = src[3 * x];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x + 2];
    }
}

int Mjpeg2RgbConvertEx(unsigned char *data, int length, cv::Mat &out) {
    if (out.type() != CV_8UC3 || out.dims != 2)
        return -1;
    // A negative length counts as empty input rather than as a huge one.
    const unsigned long size = length > 0 ? static_cast<unsigned long>(length) : 0;
    return decodeInto(data, size, out.data, out.step[0], static_cast<JDIMENSION>(out.cols),
                      static_cast<JDIMENSION>(out.rows), {JCS_RGB, 3, 1});
}

int Mjpeg2Rgb32ConvertEx(const unsigned char *data, int length, cv::Mat &out, int scale) {
    if (out.type() != CV_8UC4 || out.dims != 2 ||
        (scale != 1 && scale != 2 && scale != 4 && scale != 8))
        return -1;
    const unsigned long size = length > 0 ? static_cast<unsigned long>(length) : 0;
    // The 32-bit word 0xffRRGGBB in the machine's byte order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const J_COLOR_SPACE space = JCS_EXT_BGRA;
#else
    const J_COLOR_SPACE space = JCS_EXT_ARGB;
#endif
    return decodeInto(data, size, out.data, out.step[0], static_cast<JDIMENSION>(out.cols),
                      static_cast<JDIMENSION>(out.rows), {space, 4, static_cast<unsigned>(scale)});
}
