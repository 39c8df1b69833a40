// The screenshot tool installed beside the app: `screencapture -x -t png -D <n> <path>` writes a PNG of the n-th
// display (1-based, primary first, the order the core numbers them in). Exits non-zero when it cannot.
#include "platform/displays.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the message after the tool's name on stderr and returns 1, so each caller can return it
// straight from main as the exit status.
int fail(const std::string& message) {
    std::fprintf(stderr, "screencapture: %s\n", message.c_str());
    return 1;
}

// Counts the zero bits below the mask's lowest set bit: 0xff00 gives 8; a zero mask gives 0.
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}

// Counts the set bits: 0xf800 gives 5.
int bits_of(unsigned long mask) {
    int n = 0;
    for (; mask; mask >>= 1) n += int(mask & 1);
    return n;
}

// Scales one channel to 0..255: wider channels keep their top 8 bits, narrower ones are stretched,
// so with the 5-bit mask 0xf800 a value of 31 gives 255 and 16 gives 4080 / 31 = 131. A zero mask
// returns early, which also keeps a zero divisor away.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    const unsigned long v = (pixel & mask) >> shift_of(mask);
    const int bits = bits_of(mask);
    return bits >= 8 ? std::uint8_t(v >> (bits - 8)) : std::uint8_t(v * 255 / ((1ul << bits) - 1));
}

// libpng reports errors by longjmp back to the setjmp, whose branch frees its structures and
// closes the file; a failing fclose also returns false, so unflushed data is not reported as
// success.
bool write_png(const char* path, int width, int height, const std::vector<std::uint8_t>& rgb) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rgb.data() + std::size_t(y) * std::size_t(width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int number = 0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-x") continue;  // no shutter sound: there is none to mute
        if (a == "-t" && i + 1 < argc) {
            if (std::string(argv[++i]) != "png") return fail("only png is supported");
        } else if (a == "-D" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // The whole argument must be a number from 1 to 64; a trailing character, as in 2x, is
            // refused.
            if (!end || *end || n < 1 || n > 64) return fail("Invalid display specified");
            number = int(n);
        } else if (!a.empty() && a[0] != '-' && !path) {
            path = argv[i];
        } else {
            return fail("usage: screencapture -x -t png -D <display> <file>");
        }
    }
    if (!path) return fail("usage: screencapture -x -t png -D <display> <file>");
    // Without -D the first display, the primary, is captured.
    if (number == 0) number = 1;

    auto displays = platform::x11_displays()->active_displays();
    if (!displays) return fail(displays.error());
    if (std::size_t(number) > displays->size()) return fail("Invalid display specified");
    const platform::Rect b = (*displays)[std::size_t(number) - 1].bounds;

    Display* d = XOpenDisplay(nullptr);
    if (!d) return fail("cannot open the X display");
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    // The display's bounds are clipped to the root window: a negative origin becomes 0 and the
    // size is cut at the root's edge, so a display 800 wide at x 1200 on a root 1900 wide yields
    // 700.
    const int x = std::max(0, int(b.x)), y = std::max(0, int(b.y));
    const int width = std::min(int(b.width), attrs.width - x), height = std::min(int(b.height), attrs.height - y);
    if (width <= 0 || height <= 0) {
        XCloseDisplay(d);
        return fail("Invalid display specified");
    }
    XImage* img = XGetImage(d, root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!img) {
        XCloseDisplay(d);
        return fail("could not read the screen");
    }
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // XGetPixel reads any depth and byte order; channel then turns the value into RGB
            // through the image's own masks.
            const unsigned long p = XGetPixel(img, col, row);
            std::uint8_t* out = &rgb[(std::size_t(row) * std::size_t(width) + std::size_t(col)) * 3];
            out[0] = channel(p, img->red_mask);
            out[1] = channel(p, img->green_mask);
            out[2] = channel(p, img->blue_mask);
        }
    }
    XDestroyImage(img);
    XCloseDisplay(d);
    if (!write_png(path, width, height, rgb)) {
        // A partly written file is removed so no broken PNG stays at the path.
        std::remove(path);
        return fail(std::string("could not write ") + path);
    }
    return 0;
}
