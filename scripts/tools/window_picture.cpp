// window_picture <window id> <file.png>: saves what the X server shows of a window, for the screenshots
// that scripts/run leaves of the main job; the capture itself is the one the program tests use.
#include <cstdio>

#include "app/entry/tests/x_picture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_picture <window id> <file.png>\n");
    return 2;
  }
  if (!SaveXWindowPicture(argv[1], argv[2])) {
    std::fprintf(stderr, "window_picture: cannot read window %s or write %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
