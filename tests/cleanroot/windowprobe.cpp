// windowprobe TITLE SECONDS
//
// Watches an X display (DISPLAY) from outside the application, as a user would: waits for a
// top-level window titled TITLE to be shown, checks its size, reads the frame numbers that the
// virtual camera stamps into its frames from the window's preview area until two different
// ones have been seen (so the preview shows live frames), then asks the window to close as the
// title bar's close button does (WM_DELETE_WINDOW). Exits 0 when all of this happened within
// SECONDS, 1 otherwise, saying what was missing.
#include "vcamtest.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The window's fixed size and its preview label's inside (the label's box frame is 1 pixel).
constexpr int kWindowWidth = 820, kWindowHeight = 500;
constexpr int kPreviewX = 181, kPreviewY = 43, kPreviewWidth = 505, kPreviewHeight = 413;

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
    void operator()(XImage *image) const { XDestroyImage(image); }
};

std::string windowTitle(Display *display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char *>(data), count);
        XFree(data);
    }
    return title;
}

// The viewable top-level window with that title, or None.
Window findWindow(Display *display, const std::string &title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && windowTitle(display, children[i]) == title)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// The frame number stamped in the preview area, or -1.
int previewFrameNumber(Display *display, Window window) {
    std::unique_ptr<XImage, ImageDestroyer> image(XGetImage(
        display, window, kPreviewX, kPreviewY, kPreviewWidth, kPreviewHeight, AllPlanes, ZPixmap));
    if (!image)
        return -1;
    std::vector<unsigned char> rgb(static_cast<size_t>(kPreviewWidth) * kPreviewHeight * 3);
    for (int y = 0; y < kPreviewHeight; ++y)
        for (int x = 0; x < kPreviewWidth; ++x) {
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            unsigned char *out = &rgb[(static_cast<size_t>(y) * kPreviewWidth + x) * 3];
            out[0] = (pixel & image->red_mask) >> __builtin_ctzl(image->red_mask);
            out[1] = (pixel & image->green_mask) >> __builtin_ctzl(image->green_mask);
            out[2] = (pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
        }
    return vcamtest::frameNumber(rgb.data(), kPreviewWidth, kPreviewHeight);
}

void askToClose(Display *display, Window window) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: windowprobe TITLE SECONDS\n");
        return 2;
    }
    const std::string title = argv[1];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };

    DisplayPtr display;
    while (!(display = DisplayPtr(XOpenDisplay(nullptr)))) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "windowprobe: cannot open the display '%s'\n",
                         std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
            return 1;
        }
        pause();
    }
    Window window = None;
    while ((window = findWindow(display.get(), title)) == None) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "windowprobe: no window titled '%s' was shown\n", title.c_str());
            return 1;
        }
        pause();
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display.get(), window, &attributes);
    std::printf("window 0x%lx '%s' shown, %dx%d\n", window, title.c_str(), attributes.width,
                attributes.height);
    if (attributes.width != kWindowWidth || attributes.height != kWindowHeight) {
        std::fprintf(stderr, "windowprobe: the window is %dx%d, not %dx%d\n", attributes.width,
                     attributes.height, kWindowWidth, kWindowHeight);
        return 1;
    }

    int first = -1, latest = -1;
    while (first < 0 || latest == first) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr,
                         first < 0 ? "windowprobe: the preview never showed a camera frame\n"
                                   : "windowprobe: the preview stayed at frame %d\n",
                         first);
            return 1;
        }
        latest = previewFrameNumber(display.get(), window);
        if (first < 0)
            first = latest;
        pause();
    }
    std::printf("live preview: frame %d, then frame %d\n", first, latest);
    askToClose(display.get(), window);
    std::printf("asked the window to close\n");
    return 0;
}
