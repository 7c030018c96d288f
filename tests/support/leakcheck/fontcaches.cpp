// Linked into every program whose leaks are checked while it draws text, so that the check
// reports what the program lost and not what the font libraries keep for the process.
// Fontconfig keeps a pattern's elements at an offset from the pattern rather than behind a
// pointer: the leak checker cannot follow them, and every pattern alive at exit reads as lost.
// - Fontconfig's configuration (its rules hold such patterns) is read once per process: it is
//   read here at start-up with the checker looking away, for that call only.
// - Pango's font map keeps the patterns of every font it matched, and matches in short-lived
//   threads of its own: at exit this thread's default map is dropped, and the exit waits
//   until those threads are gone and the map is freed.
#include <dirent.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

void DropDefaultFontMap() {
  GWeakRef map;
  g_weak_ref_init(&map, pango_cairo_font_map_get_default());
  pango_cairo_font_map_set_default(nullptr);
  // Until the thread count has held for 50 ms (two seconds at most).
  for (int waited = 0, steady = 0, last = ThreadCount(); steady < 10 && waited < 400; ++waited) {
    g_usleep(5000);
    const int now = ThreadCount();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  // Until the map is freed (two seconds at most: a map still held is a leak to report).
  for (int waited = 0; waited < 400; ++waited) {
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(&map));
    if (!alive) break;
    g_object_unref(alive);
    g_usleep(5000);
  }
  g_weak_ref_clear(&map);
}

int ReadConfigurationAndRegister() {
  {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler lookingAway;
#endif
    FcInit();
  }
  // Registered after the sanitizer's own exit handler, so it runs first: once main has
  // returned and before the leak check.
  return std::atexit(DropDefaultFontMap);
}

[[maybe_unused]] const int registered = ReadConfigurationAndRegister();

}  // namespace
