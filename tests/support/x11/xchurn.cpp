// xchurn NAME: the load the window search is tested under. Keeps one mapped window titled
// NAME, makes a window titled NAME-went and destroys it, prints "ready ID" (the kept window's
// id), then makes, names, maps and destroys windows as fast as the server takes them until
// SIGTERM, and prints "churned N" at the end.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kRing = 1;
volatile sig_atomic_t stop = 0;
void OnTerm(int) { stop = 1; }

Window MakeWindow(Display* display, const std::string& name) {
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 120, 80, 0,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  // Titled as GTK titles its windows: _NET_WM_NAME in UTF-8 beside WM_NAME.
  XStoreName(display, window, name.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  char className[] = "xchurn", classClass[] = "Xchurn";
  XClassHint hint{className, classClass};
  XSetClassHint(display, window, &hint);
  XMapWindow(display, window);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xchurn NAME\n");
    return 3;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xchurn: cannot open the display\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const std::string name = argv[1];
  const Window kept = MakeWindow(display, name);
  XDestroyWindow(display, MakeWindow(display, name + "-went"));
  XSync(display, False);
  std::printf("ready %lu\n", static_cast<unsigned long>(kept));
  std::fflush(stdout);

  // A ring of windows, the oldest destroyed as each new one is made: a search walking the
  // tree always meets some, and some of those go while it asks about them. The round trip
  // after each step paces the churn by the server instead of flooding its queue.
  Window ring[kRing] = {};
  unsigned long churned = 0;
  while (!stop) {
    Window& slot = ring[churned % kRing];
    if (slot) XDestroyWindow(display, slot);
    slot = MakeWindow(display, "churn");
    XSync(display, False);
    ++churned;
  }
  XSync(display, False);
  std::printf("churned %lu\n", churned);
  XCloseDisplay(display);
  return 0;
}
