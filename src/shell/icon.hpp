// The compiled-in icons (RGBA rows) as the pixbufs GTK wants.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

#include "shell/shell.hpp"

namespace orvex::shell::impl {

// Main thread. A new pixbuf over the image's bytes (which stay the image's, compiled in); none for
// an image without pixels or with fewer bytes than its size needs.
inline GdkPixbuf* new_pixbuf(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace orvex::shell::impl
