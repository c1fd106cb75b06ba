#include "platform/x11_screen.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11_support.h"

namespace corvala::x11 {

PlatformError display_unavailable() {
  return {"cannot open the X display", "XOpenDisplay failed (" + display_name_text() + ")"};
}

std::string root_format_problem(Display* display) {
  const int screen = DefaultScreen(display);
  const int depth = DefaultDepth(display, screen);
  const Visual* visual = DefaultVisual(display, screen);
  if (depth != 24 && depth != 32) return "root depth " + std::to_string(depth) + " is not 24 or 32";
  if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    return "root visual is not 8-bit-per-channel TrueColor";
  }
  if (ImageByteOrder(display) != LSBFirst) return "image byte order is not LSBFirst";
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool ok = false;
  for (int i = 0; i < count; ++i) ok = ok || (formats[i].depth == depth && formats[i].bits_per_pixel == 32);
  if (formats) XFree(formats);
  return ok ? "" : "root pixels are not 32 bits wide";
}

ServerFeatures query_features(Display* display) {
  ServerFeatures f;
  int error_base = 0;
  f.shm = XShmQueryExtension(display) == True;
  f.damage = XDamageQueryExtension(display, &f.damage_event, &error_base) == True;
  f.fixes = XFixesQueryExtension(display, &f.fixes_event, &error_base) == True;
  f.randr = XRRQueryExtension(display, &f.randr_event, &error_base) == True;
  return f;
}

RootSize root_size(Display* display) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) == 0) return {};
  return {static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
}

}  // namespace corvala::x11
