/*
 * Keeps the program's settings as INI text on disk. Load checks and reads the file, and FromText
 * fills the known fields and puts the remaining keys in foreign_, which ToText writes back beside
 * our own. loadFailed_ ties Load to Save: a file that could not be read is moved aside before a
 * new one takes its name. Both leave their failures in problem_, which TakeProblem hands over and
 * clears. Load has to run before Save, or the foreign keys of an existing file are lost.
 */
#include "gui/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/core/paths.h"

namespace pelmor::gui {
namespace {

using TIni = std::map<std::string, std::map<std::string, std::string>>;

// Our sections and keys, in the written order.
struct TOwnSection {
  const char* Name;
  std::vector<const char*> Keys;
};
// This table decides what counts as ours and what ToText writes. A new key also needs an entry in
// the values of ToText, where at() throws for a missing one, and a read in FromText; without that
// read its stored value is dropped, as it is no longer foreign either. Those values are looked up
// by key alone, so a key name may occur in only one section.
const std::vector<TOwnSection>& OwnSections() {
  static const std::vector<TOwnSection> sections = {
      {"General", {"Language"}},
      {"Window", {"Width", "Height", "Maximised"}},
      {"List", {"SortColumn", "SortDescending"}},
      {"Trim", {"Replace", "OutputFolder", "DiscardPageAndSwap", "DiscardHibernation", "Verify"}},
  };
  return sections;
}

const TOwnSection* FindOwnSection(const std::string& name) {
  for (const TOwnSection& section : OwnSections())
    if (name == section.Name) return &section;
  return nullptr;
}

// An unknown key inside one of our sections is not ours, so it is preserved like a foreign
// section. Names are compared with case.
bool IsOwnKey(const std::string& section, const std::string& key) {
  const TOwnSection* own = FindOwnSection(section);
  if (!own) return false;
  for (const char* k : own->Keys)
    if (key == k) return true;
  return false;
}

// Ours are under a kilobyte; a file far past that is not one of ours.
constexpr off_t kMaxSettingsBytes = 1 << 20;

// Removing the carriage return lets files with CRLF line ends read like any other. Inner blanks
// stay: " a b " gives "a b".
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Each key as it comes, with its section, in file order.
struct TIniEntry {
  std::string Section, Key, Value;
};

std::vector<TIniEntry> ParseIniEntries(const std::string& text) {
  std::vector<TIniEntry> entries;
  std::string section;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    // A single character cannot be both brackets, so the size is at least 2 here and the
    // subtraction cannot wrap. "[]" leads back to the empty section name.
    if (trimmed.front() == '[' && trimmed.back() == ']') {
      section = trimmed.substr(1, trimmed.size() - 2);
      continue;
    }
    // The first "=" divides the line, so a value may contain more of them: "OutputFolder = /a=b"
    // gives the value "/a=b". Lines without one are skipped.
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    entries.push_back({section, Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1))});
  }
  return entries;
}

TIni ParseIni(const std::vector<TIniEntry>& entries) {
  TIni ini;
  // Assignment lets the last of several equal keys win, the same choice FromText makes for foreign
  // keys.
  for (const TIniEntry& e : entries) ini[e.Section][e.Key] = e.Value;
  return ini;
}

// The pointer leads into ini and is valid only as long as ini is. Null means a missing section or
// key, while an empty value is found.
const std::string* Find(const TIni& ini, const char* section, const char* key) {
  const auto s = ini.find(section);
  if (s == ini.end()) return nullptr;
  const auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

// A missing key leaves the field as it was, but an empty value is taken over, so an empty text
// survives saving and loading.
void ReadText(const TIni& ini, const char* section, const char* key, std::string& field) {
  if (const std::string* v = Find(ini, section, key)) field = *v;
}

// Only the first character counts: 0 is false, anything else true. An empty value leaves the field
// alone.
void ReadBool(const TIni& ini, const char* section, const char* key, bool& field) {
  const std::string* v = Find(ini, section, key);
  if (v && !v->empty()) field = (*v)[0] != '0';
}

// The field changes only if the whole value is a number that fits 32 bits. "12px" stops at the p
// and "3000000000" exceeds 2147483647, so both leave the old value.
void ReadInt(const TIni& ini, const char* section, const char* key, int32_t& field) {
  const std::string* v = Find(ini, section, key);
  if (!v || v->empty()) return;
  // strtoll sets errno on overflow but does not reset it on success, so an older error would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(v->c_str(), &end, 10);
  if (errno || *end || value < INT32_MIN || value > INT32_MAX) return;
  field = static_cast<int32_t>(value);
}

}  // namespace

// pageAndSwap fills the first and the third member, hibernation the second. The values are matched
// by position, so this line depends on the member order of TDiscardSelection.
TDiscardSelection MakeDiscards(bool pageAndSwap, bool hibernation) {
  return TDiscardSelection{pageAndSwap, hibernation, pageAndSwap};
}

TDiscardSelection TSettings::Discards() const { return MakeDiscards(DiscardPageAndSwap, DiscardHibernation); }

TTrimOptions TSettings::TrimOptions() const {
  // Starting from the defaults keeps every option that has no setting here at its default.
  TTrimOptions options = DefaultTrimOptions();
  options.Discards = Discards();
  options.Verify = Verify;
  return options;
}

std::string TSettings::ToText() const {
  const auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  const std::map<std::string, std::string> values = {
      {"Language", Language},
      {"Width", std::to_string(Width)},
      {"Height", std::to_string(Height)},
      {"Maximised", b(Maximised)},
      {"SortColumn", std::to_string(SortColumn)},
      {"SortDescending", b(SortDescending)},
      {"Replace", b(Replace)},
      {"OutputFolder", OutputFolder},
      {"DiscardPageAndSwap", b(DiscardPageAndSwap)},
      {"DiscardHibernation", b(DiscardHibernation)},
      {"Verify", b(Verify)},
  };
  // Gives the foreign keys of one section as lines without a header, so they can also be added
  // below our own keys in a shared section.
  const auto foreignKeys = [this](const std::string& name) {
    std::string lines;
    for (const TForeignSection& section : foreign_)
      if (section.Name == name)
        for (const auto& [key, value] : section.Keys) lines += key + "=" + value + "\n";
    return lines;
  };
  std::string text;
  for (const TOwnSection& section : OwnSections()) {
    if (!text.empty()) text += "\n";
    text += std::string("[") + section.Name + "]\n";
    for (const char* key : section.Keys) text += std::string(key) + "=" + values.at(key) + "\n";
    text += foreignKeys(section.Name);
  }
  // Sections we share were completed in the loop above and are passed over, otherwise their
  // foreign keys would be written twice.
  for (const TForeignSection& section : foreign_) {
    if (FindOwnSection(section.Name)) continue;
    // Keys before any section header belong to no section: they go first in a file, never
    // under another section's header.
    if (section.Name.empty()) {
      text = foreignKeys("") + "\n" + text;
      continue;
    }
    text += "\n[" + section.Name + "]\n" + foreignKeys(section.Name);
  }
  return text;
}

// Fields whose key is absent or unusable keep their present value, so on a fresh object they keep
// the defaults. foreign_, in contrast, is rebuilt from this text alone.
void TSettings::FromText(const std::string& text) {
  const std::vector<TIniEntry> entries = ParseIniEntries(text);
  // What is not ours is kept as it was read, one value a key (the last, as it is read).
  foreign_.clear();
  for (const TIniEntry& e : entries) {
    if (IsOwnKey(e.Section, e.Key)) continue;
    auto section = std::find_if(foreign_.begin(), foreign_.end(),
                                [&](const TForeignSection& s) { return s.Name == e.Section; });
    // New sections go to the end, which preserves the order of first appearance. A section that
    // occurs twice in the file is merged into one. The insertion can invalidate the iterator,
    // hence the reassignment.
    if (section == foreign_.end()) section = foreign_.insert(foreign_.end(), TForeignSection{e.Section, {}});
    auto key = std::find_if(section->Keys.begin(), section->Keys.end(),
                            [&](const auto& k) { return k.first == e.Key; });
    if (key != section->Keys.end()) key->second = e.Value;
    else section->Keys.emplace_back(e.Key, e.Value);
  }
  const TIni ini = ParseIni(entries);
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
    // A missing file is the normal first start: no problem is reported and the defaults stay.
    if (errno == ENOENT) return;
    reason = std::strerror(errno);
  } else {
    struct stat st {};
    // Examining the open descriptor instead of the path ensures that the checks apply to the very
    // file that is read.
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
    // The fields stay untouched, even if part of the text had been read, and Save learns that the
    // file must be set aside first.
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
      // This has to happen before SaveFileAtomic puts a new file under the same name. If the old
      // file has disappeared there is nothing to keep; if the rename fails, saving is given up and
      // loadFailed_ stays set for the next attempt.
      if (PathExists(path) && RenameNoReplace(path, kept) != 0) {
        problem_ = "The settings were not saved: " + path + " could not be read and could not be kept as " + kept;
        return false;
      }
      // Cleared once the old file is out of the way; otherwise the next Save would treat our own
      // new file as the unreadable one.
      loadFailed_ = false;
    }
    SaveFileAtomic(path, ToText());
    return true;
  } catch (const std::exception& e) {
    problem_ = e.what();
    return false;
  }
}

// The swap empties problem_, so a problem is reported once. An untaken one is replaced by the next
// failure.
std::string TSettings::TakeProblem() {
  std::string taken;
  taken.swap(problem_);
  return taken;
}

}  // namespace pelmor::gui
