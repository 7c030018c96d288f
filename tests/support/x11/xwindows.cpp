// xwindows [--sync] [--deadline SECONDS] [--onlyvisible] [--name RE] [--classname RE]: the
// window tests' search. Prints the ids (decimal, as xdotool prints them) of the windows whose
// title (_NET_WM_NAME or WM_NAME) or class name matches the extended, case-blind pattern, at
// any depth of the tree, viewable ones only with --onlyvisible. Exit status: 0 found, 1 none,
// 2 an X error other than a vanished window (no answer), 3 usage or no display.
//
// Why not `xdotool search`: a window destroyed while xdotool walks the tree (a dialog closing,
// a menu or a hint going, in any program) makes the server answer BadWindow, and Xlib's
// default handler ends xdotool with status 1 and nothing printed, the same as "none". Here
// such an error only means that window is gone: it is left out and the walk goes on, so the
// answer is always one the tree gave at some instant during the walk.
// --sync asks again every 50 ms until a window is found or the deadline (60 s) passes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <regex.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

bool unexpectedError = false;

// BadWindow: the window went during the walk, and is left out. Anything else is no answer.
int OnError(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "xwindows: X error %s (request %d)\n", text, error->request_code);
  unexpectedError = true;
  return 0;
}

struct TQuery {
  bool OnlyVisible = false;
  std::optional<regex_t> Name;
  std::optional<regex_t> ClassName;
};

bool Matches(const regex_t& pattern, const std::string& text) {
  return regexec(&pattern, text.c_str(), 0, nullptr, 0) == 0;
}

// The window's titles: _NET_WM_NAME (UTF-8) and WM_NAME, either may be missing.
std::vector<std::string> Titles(Display* display, Window window) {
  std::vector<std::string> titles;
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netName, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (type == utf8 && format == 8) titles.emplace_back(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  XTextProperty property{};
  if (XGetWMName(display, window, &property) && property.value) {
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(display, &property, &list, &n) >= Success && list) {
      for (int i = 0; i < n; ++i) titles.emplace_back(list[i]);
      XFreeStringList(list);
    }
    XFree(property.value);
  }
  return titles;
}

bool Wanted(Display* display, Window window, const TQuery& query) {
  if (query.OnlyVisible) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  }
  if (query.Name) {
    bool any = false;
    for (const auto& title : Titles(display, window)) any = any || Matches(*query.Name, title);
    if (!any) return false;
  }
  if (query.ClassName) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    const bool match = hint.res_name && Matches(*query.ClassName, hint.res_name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!match) return false;
  }
  return true;
}

// Depth first, parents before children, as xdotool lists them. A window gone before its
// children were asked for simply has none.
void Walk(Display* display, Window window, const TQuery& query, std::vector<Window>& found) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  const std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  for (Window child : list) {
    if (Wanted(display, child, query)) found.push_back(child);
    Walk(display, child, query, found);
  }
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int Usage() {
  std::fprintf(stderr,
               "usage: xwindows [--sync] [--deadline SECONDS] [--onlyvisible] [--name RE] [--classname RE]\n");
  return 3;
}

bool Compile(const char* text, std::optional<regex_t>& out) {
  regex_t pattern;
  if (regcomp(&pattern, text, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
    std::fprintf(stderr, "xwindows: bad pattern %s\n", text);
    return false;
  }
  out = pattern;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TQuery query;
  bool sync = false;
  double deadline = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--sync") sync = true;
    else if (arg == "--onlyvisible") query.OnlyVisible = true;
    else if (arg == "--deadline" && hasValue) deadline = std::atof(argv[++i]);
    else if (arg == "--name" && hasValue) {
      if (!Compile(argv[++i], query.Name)) return 3;
    } else if (arg == "--classname" && hasValue) {
      if (!Compile(argv[++i], query.ClassName)) return 3;
    } else return Usage();
  }
  if (!query.Name && !query.ClassName) return Usage();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xwindows: cannot open the display\n");
    return 3;
  }
  XSetErrorHandler(OnError);
  const double end = Now() + deadline;
  std::vector<Window> found;
  for (;;) {
    Walk(display, DefaultRootWindow(display), query, found);
    if (!found.empty() || !sync || Now() >= end) break;
    usleep(50000);
  }
  for (Window window : found) std::printf("%lu\n", static_cast<unsigned long>(window));
  XCloseDisplay(display);
  if (query.Name) regfree(&*query.Name);
  if (query.ClassName) regfree(&*query.ClassName);
  if (unexpectedError) return 2;
  return found.empty() ? 1 : 0;
}
