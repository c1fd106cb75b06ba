// Taps keys as a fast typist or a key macro does: each key's press and release
// reach the X server together, in one request batch, so that the window
// receives them between two of its frames.
// Usage: x11_key_tap <keysym name>...   (e.g. BackSpace Return)

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  for (int i = 1; i < argc; ++i) {
    const KeySym sym = XStringToKeysym(argv[i]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "x11_key_tap: no key for %s\n", argv[i]);
      return 2;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
