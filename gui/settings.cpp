#include "gui/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/core/paths.h"

namespace pelmor::gui {
namespace {

using TIni = std::map<std::string, std::map<std::string, std::string>>;

// Ours are under a kilobyte; a file far past that is not one of ours.
constexpr off_t kMaxSettingsBytes = 1 << 20;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

TIni ParseIni(const std::string& text) {
  TIni ini;
  std::string section;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed.front() == '[' && trimmed.back() == ']') {
      section = trimmed.substr(1, trimmed.size() - 2);
      continue;
    }
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    ini[section][Trim(trimmed.substr(0, eq))] = Trim(trimmed.substr(eq + 1));
  }
  return ini;
}

const std::string* Find(const TIni& ini, const char* section, const char* key) {
  const auto s = ini.find(section);
  if (s == ini.end()) return nullptr;
  const auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

void ReadText(const TIni& ini, const char* section, const char* key, std::string& field) {
  if (const std::string* v = Find(ini, section, key)) field = *v;
}

void ReadBool(const TIni& ini, const char* section, const char* key, bool& field) {
  const std::string* v = Find(ini, section, key);
  if (v && !v->empty()) field = (*v)[0] != '0';
}

void ReadInt(const TIni& ini, const char* section, const char* key, int32_t& field) {
  const std::string* v = Find(ini, section, key);
  if (!v || v->empty()) return;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(v->c_str(), &end, 10);
  if (errno || *end || value < INT32_MIN || value > INT32_MAX) return;
  field = static_cast<int32_t>(value);
}

}  // namespace

TDiscardSelection MakeDiscards(bool pageAndSwap, bool hibernation) {
  return TDiscardSelection{pageAndSwap, hibernation, pageAndSwap};
}

TDiscardSelection TSettings::Discards() const { return MakeDiscards(DiscardPageAndSwap, DiscardHibernation); }

TTrimOptions TSettings::TrimOptions() const {
  TTrimOptions options = DefaultTrimOptions();
  options.Discards = Discards();
  options.Verify = Verify;
  return options;
}

std::string TSettings::ToText() const {
  const auto b = [](bool v) { return v ? "1" : "0"; };
  std::string text;
  text += "[General]\nLanguage=" + Language + "\n\n";
  text += "[Window]\nWidth=" + std::to_string(Width) + "\nHeight=" + std::to_string(Height) +
          "\nMaximised=" + b(Maximised) + "\n\n";
  text += "[List]\nSortColumn=" + std::to_string(SortColumn) + "\nSortDescending=" + b(SortDescending) + "\n\n";
  text += std::string("[Trim]\nReplace=") + b(Replace) + "\nOutputFolder=" + OutputFolder +
          "\nDiscardPageAndSwap=" + b(DiscardPageAndSwap) + "\nDiscardHibernation=" + b(DiscardHibernation) +
          "\nVerify=" + b(Verify) + "\n";
  return text;
}

void TSettings::FromText(const std::string& text) {
  const TIni ini = ParseIni(text);
  ReadText(ini, "General", "Language", Language);
  ReadInt(ini, "Window", "Width", Width);
  ReadInt(ini, "Window", "Height", Height);
  ReadBool(ini, "Window", "Maximised", Maximised);
  ReadInt(ini, "List", "SortColumn", SortColumn);
  ReadBool(ini, "List", "SortDescending", SortDescending);
  ReadBool(ini, "Trim", "Replace", Replace);
  ReadText(ini, "Trim", "OutputFolder", OutputFolder);
  ReadBool(ini, "Trim", "DiscardPageAndSwap", DiscardPageAndSwap);
  ReadBool(ini, "Trim", "DiscardHibernation", DiscardHibernation);
  ReadBool(ini, "Trim", "Verify", Verify);
}

void TSettings::Load() {
  std::string path;
  try {
    path = SettingsFilePath(SettingsFileName);
  } catch (const std::exception& e) {
    // No settings folder at all: nothing on disk to protect, the defaults stay.
    problem_ = e.what();
    return;
  }
  // Opened without waiting (a FIFO or a device by that name would hold the start, and with
  // it every later start that forwards to this one), read only as a regular file of a
  // settings file's size.
  std::string text;
  std::string reason;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    reason = std::strerror(errno);
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    } else if (st.st_size > kMaxSettingsBytes) {
      reason = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
    } else {
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          reason = std::strerror(errno);
          break;
        }
        if (got == 0) break;
        // The file may grow while it is read: the cap holds for what is read.
        if (text.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxSettingsBytes)) {
          reason = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
          break;
        }
        text.append(buffer, static_cast<size_t>(got));
      }
    }
    ::close(fd);
  }
  if (!reason.empty()) {
    loadFailed_ = true;
    problem_ = "The settings in " + path + " could not be read (" + reason + "); they are kept as " + path +
               ".bad when the settings are next saved.";
    return;
  }
  FromText(text);
}

bool TSettings::Save() {
  try {
    const std::string folder = SettingsFolder();
    std::filesystem::create_directories(folder);
    const std::string path = SettingsFilePath(SettingsFileName);
    if (loadFailed_) {
      // The unreadable file may hold the user's only copy of their choices.
      const std::string kept = path + ".bad";
      if (PathExists(path) && RenameNoReplace(path, kept) != 0) {
        problem_ = "The settings were not saved: " + path + " could not be read and could not be kept as " + kept;
        return false;
      }
      loadFailed_ = false;
    }
    SaveFileAtomic(path, ToText());
    return true;
  } catch (const std::exception& e) {
    problem_ = e.what();
    return false;
  }
}

std::string TSettings::TakeProblem() {
  std::string taken;
  taken.swap(problem_);
  return taken;
}

}  // namespace pelmor::gui
