// OpenCV's codecs library links GDAL, GDCM, Poppler, PROJ, OpenEXR and a hundred more libraries,
// about 30 MB resident from the start to the end of a run. Only photos and PDFs need it, so it is
// loaded when the first of them is made and then kept.
#include "imagecodecs.h"

#include <opencv2/imgcodecs.hpp>

#include <QtGlobal>

#include <dlfcn.h>

namespace {

using Encode = bool (*)(const cv::String &, cv::InputArray, std::vector<uchar> &,
                        const std::vector<int> &);
using Decode = cv::Mat (*)(cv::InputArray, int);

// The symbols below are these declarations' (the names the library's ABI version fixes): the
// casts compile only while the header declares exactly these signatures.
static_assert(sizeof(static_cast<Encode>(&cv::imencode)) != 0);
static_assert(sizeof(static_cast<Decode>(&cv::imdecode)) != 0);

const char *const kLibrary = "libopencv_imgcodecs.so.406";
const char *const kEncode =
    "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERK"
    "NS_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE";
const char *const kDecode = "_ZN2cv8imdecodeERKNS_11_InputArrayEi";

struct Codecs {
    Encode encode = nullptr;
    Decode decode = nullptr;
};

const Codecs &codecs() {
    static const Codecs loaded = [] {
        Codecs found;
        // Never closed: the library's encoders stay registered for the rest of the run.
        void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            qWarning("image codecs: %s", dlerror());
            return found;
        }
        found.encode = reinterpret_cast<Encode>(dlsym(library, kEncode));
        found.decode = reinterpret_cast<Decode>(dlsym(library, kDecode));
        if (!found.encode || !found.decode)
            qWarning("image codecs: %s lacks the encoder or the decoder", kLibrary);
        return found;
    }();
    return loaded;
}

} // namespace

void loadImageCodecs() {
    codecs();
}

bool encodeImage(const std::string &name, const cv::Mat &image, std::vector<unsigned char> &bytes) {
    const Encode encode = codecs().encode;
    return encode && encode(name, image, bytes, std::vector<int>());
}

cv::Mat decodeImage(const cv::Mat &encoded, int flags) {
    const Decode decode = codecs().decode;
    return decode ? decode(encoded, flags) : cv::Mat();
}
