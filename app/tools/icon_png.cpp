// Renders the application's SVG logo as a square PNG of one size, for the icon theme:
//   qm_icon_png <logo.svg> <side> <out.png>
// Build-time tool; GdkPixbuf's SVG loader does the drawing.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm_icon_png <logo.svg> <side> <out.png>\n");
    return 2;
  }
  const int side = std::atoi(argv[2]);
  if (side < 8 || side > 1024) {
    std::fprintf(stderr, "qm_icon_png: side %s out of range\n", argv[2]);
    return 2;
  }
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], side, side, &err);
  if (!pixbuf || !gdk_pixbuf_save(pixbuf, argv[3], "png", &err, nullptr)) {
    std::fprintf(stderr, "qm_icon_png: %s\n", err ? err->message : "cannot render the logo");
    if (err) g_error_free(err);
    if (pixbuf) g_object_unref(pixbuf);
    return 1;
  }
  g_object_unref(pixbuf);
  return 0;
}
