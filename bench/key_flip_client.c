/* The X client of bench/key_to_picture_measure.js, built by it with the system's C compiler.
 *
 *   key_flip_client [--band]        a window over the whole screen: a square that turns from black
 *                                   to white and back at every key press, and (with --band) a white
 *                                   band that moves down the lower part of the screen at 60 Hz.
 *                                   For each key press it prints one line,
 *                                   "flip <n> <white 0|1> <event wall ms> <drawn wall ms>",
 *                                   the second time taken after the server has drawn the square.
 *   key_flip_client --bare-encode N QUALITY
 *                                   reads the whole screen once and prints the process CPU time
 *                                   of one bare tjCompress2 of it (BGRA, 4:2:0), the median of N.
 *
 * Square and band positions are fixed here and in the script: square 160x160 at (1600, 100),
 * band rows 400..1080.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <turbojpeg.h>

enum { SQ_X = 1600, SQ_Y = 100, SQ_SIZE = 160, BAND_TOP = 400, BAND_HEIGHT = 48, BAND_STEP = 6 };

static double wall_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static double now_ms(int clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int bare_encode(Display* display, int runs, int quality) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image || image->bits_per_pixel != 32) return fprintf(stderr, "XGetImage failed\n"), 1;
  const int width = image->width, height = image->height;
  unsigned char* packed = malloc((size_t)width * height * 4);
  for (int y = 0; y < height; ++y) memcpy(packed + (size_t)y * width * 4, image->data + (size_t)y * image->bytes_per_line, (size_t)width * 4);
  tjhandle handle = tjInitCompress();
  double* times = calloc(runs, sizeof *times);
  unsigned long size = 0;
  for (int i = 0; i < runs; ++i) {
    unsigned char* jpeg = NULL;
    const double start = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    if (tjCompress2(handle, packed, width, 0, height, TJPF_BGRA, &jpeg, &size, TJSAMP_420, quality, 0) != 0) {
      return fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(handle)), 1;
    }
    times[i] = now_ms(CLOCK_PROCESS_CPUTIME_ID) - start;
    tjFree(jpeg);
  }
  qsort(times, runs, sizeof *times, compare_doubles);
  printf("bare %dx%d %.3f ms %lu bytes\n", width, height, times[runs / 2], size);
  return 0;
}

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(NULL);
  if (!display) return fprintf(stderr, "cannot open the display\n"), 1;
  if (argc == 4 && strcmp(argv[1], "--bare-encode") == 0) return bare_encode(display, atoi(argv[2]), atoi(argv[3]));
  const int band = argc > 1 && strcmp(argv[1], "--band") == 0;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes = {0};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x606060;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XSelectInput(display, window, KeyPressMask | ButtonPressMask | ExposureMask);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, NULL);
  int white = 0, flips = 0, band_y = BAND_TOP;
  const int band_range = height - BAND_TOP - BAND_HEIGHT;
  double next_step = now_ms(CLOCK_MONOTONIC);
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose || event.type == ButtonPress) {
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSetForeground(display, gc, white ? 0xFFFFFF : 0);
        XFillRectangle(display, window, gc, SQ_X, SQ_Y, SQ_SIZE, SQ_SIZE);
        if (event.type == Expose && event.xexpose.count == 0) printf("ready\n");
      } else if (event.type == KeyPress) {
        const double seen = wall_ms();
        white = !white;
        XSetForeground(display, gc, white ? 0xFFFFFF : 0);
        XFillRectangle(display, window, gc, SQ_X, SQ_Y, SQ_SIZE, SQ_SIZE);
        XSync(display, False);
        printf("flip %d %d %.3f %.3f\n", ++flips, white, seen, wall_ms());
      }
    }
    if (band && band_range > 0 && now_ms(CLOCK_MONOTONIC) >= next_step) {
      next_step += 1000.0 / 60;
      XSetForeground(display, gc, 0x606060);
      XFillRectangle(display, window, gc, 0, band_y, width, BAND_HEIGHT);
      band_y = BAND_TOP + (band_y - BAND_TOP + BAND_STEP) % band_range;
      XSetForeground(display, gc, 0xFFFFFF);
      XFillRectangle(display, window, gc, 0, band_y, width, BAND_HEIGHT);
    }
    XFlush(display);
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    const double wait = band ? next_step - now_ms(CLOCK_MONOTONIC) : 1000;
    poll(&fd, 1, wait > 0 ? (int)wait + 1 : 0);
  }
}
