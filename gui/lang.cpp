/*
 * Reads the LANGUAGES text into one table per language and answers lookups by English text from
 * the selected table. Load parses first and then selects, because Parse drops the current
 * selection and Translate returns the English text while none is set. Tr reaches the shared
 * instance through Lang, which loads it on first use, and TranslateCaption cleans a caption before
 * handing it to Tr. The current table is a pointer into the parsed tables, so it lives only until
 * the next Parse.
 */
#include "gui/lang.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "engine/core/arith.h"
#include "gui/resources.h"

namespace pelmor::gui {
namespace {

// Surrounding spaces and control characters go.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// Takes whatever character follows a "%", so "%d of %s, 5%%" gives "%d%s". The bound i + 1 < size
// ignores a lone "%" at the end and does not underflow on empty text.
std::string PlaceholdersOf(std::string_view text) {
  std::string found;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const char next = text[i + 1];
    if (next == '%') {
      ++i;
      continue;
    }
    found += '%';
    found += next;
    ++i;
  }
  return found;
}

void TLanguage::Load() {
  std::string_view text;
  if (!FindResource("LANGUAGES", text)) throw std::runtime_error("The LANGUAGES resource is missing");
  Parse(text);
  SetLanguage(SystemLanguage());
}

void TLanguage::Parse(std::string_view text) {
  tables_.clear();
  rejected_.clear();
  currentName_.clear();
  // The pointer led into the tables just cleared; SetLanguage has to run again before translations
  // appear.
  currentTable_ = nullptr;
  std::string section;
  TTable* table = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;  // CR LF, LF or CR ends a line
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    if (!line.empty() && line.front() == '[') {
      // The first and last characters are cut off unseen, so the closing bracket must be the last
      // character of the line. A lone "[" opens a section with an empty name.
      section = std::string(line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string_view());
      if (!tables_.emplace(section, TTable()).second)
        throw std::runtime_error("LANGUAGES repeats the section " + section);
      table = &tables_[section];
      continue;
    }
    // Entries before the first section belong to no language and are skipped.
    if (line.empty() || line.front() == ';' || !table) continue;
    // The first "=" splits the line: a value may contain more of them, a key cannot.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(Trim(line.substr(0, eq)));
    const std::string value(Trim(line.substr(eq + 1)));
    if (table->count(key)) throw std::runtime_error("LANGUAGES repeats the key \"" + key + "\" in " + section);
    // A translation with other placeholders would format garbage or crash: English instead.
    if (PlaceholdersOf(key) != PlaceholdersOf(value)) {
      // The key still gets an entry, its own English text, so a later line with the same key is
      // reported as a repeat.
      rejected_.push_back(section + ": " + key);
      (*table)[key] = key;
      continue;
    }
    (*table)[key] = value;
  }
}

std::string TLanguage::Translate(std::string_view text) const {
  const bool dots = text.size() >= 3 && text.substr(text.size() - 3) == "...";
  const std::string_view key = dots ? text.substr(0, text.size() - 3) : text;
  std::string result(key);
  if (currentTable_) {
    const auto it = currentTable_->find(key);
    if (it != currentTable_->end()) result = it->second;
  }
  if (dots) result += "...";
  return result;
}

void TLanguage::SetLanguage(const std::string& name) {
  // Parse leaves an empty name and no table; without the pointer test an empty name would count as
  // already selected and never fall back to English.
  if (name == currentName_ && currentTable_) return;
  auto it = tables_.find(name);
  if (it == tables_.end()) it = tables_.find(std::string_view("English"));
  if (it == tables_.end()) return;
  currentName_ = it->first;
  // Map nodes do not move, so the pointer holds until Parse clears the tables.
  currentTable_ = &it->second;
}

std::vector<std::string> TLanguage::GetLanguages() const {
  std::vector<std::string> names;
  for (const auto& entry : tables_) names.push_back(entry.first);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return LowerAscii(a) < LowerAscii(b); });
  return names;
}

std::string TLanguage::SystemLanguage() { return LanguageFromLocale(); }

std::string TLanguage::LanguageFromLocale() {
  std::string locale;
  // The first non-empty variable decides even if no prefix matches it: LC_ALL=C gives English
  // whatever LANG says.
  for (const char* name : {"LC_ALL", "LANG", "LC_MESSAGES"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      locale = LowerAscii(value);
      break;
    }
  }
  if (locale.empty()) return "English";
  static const struct {
    const char* Prefix;
    const char* Language;
  } kPrefixes[] = {
      {"ru", "Russian"},    {"de", "German"},     {"fr", "French"},
      {"pl", "Polish"},     {"cs", "Czech"},      {"nl", "Dutch"},
      {"da", "Danish"},     {"it", "Italian"},    {"es", "Spanish"},
      {"pt", "Portuguese"}, {"ja", "Japanese"},   {"zh_cn", "Chinese (Simplified)"},
      {"zh-cn", "Chinese (Simplified)"},          {"zh_tw", "Chinese (Traditional)"},
      {"zh-tw", "Chinese (Traditional)"},         {"zh_hk", "Chinese (Traditional)"},
      {"zh-hk", "Chinese (Traditional)"},         {"zh", "Chinese (Simplified)"},
      {"no", "Norwegian"},  {"nb", "Norwegian"},  {"nn", "Norwegian"},
      {"sv", "Swedish"},    {"ko", "Korean"},     {"fi", "Finnish"},
      {"el", "Greek"},      {"uk", "Ukrainian"},  {"tr", "Turkish"},
      {"ro", "Romanian"},   {"hu", "Hungarian"},  {"bg", "Bulgarian"},
      {"sk", "Slovak"},     {"sl", "Slovenian"},
  };
  // The first matching prefix wins, so the regional "zh" entries must stand before plain "zh";
  // otherwise "zh_tw.utf-8" would become Simplified.
  for (const auto& p : kPrefixes)
    if (locale.rfind(p.Prefix, 0) == 0) return p.Language;
  return "English";
}

TLanguage& Lang() {
  // Never deleted, so it outlives every static destructor. If Load throws, the static stays
  // uninitialised and the next call tries again.
  static TLanguage* language = [] {
    auto* created = new TLanguage();
    created->Load();
    return created;
  }();
  return *language;
}

std::string Tr(std::string_view text) { return Lang().Translate(text); }

std::string StripAccelerator(std::string_view caption) {
  std::string out;
  // Going byte by byte is fine for UTF-8, where "&" never occurs inside a longer sequence. "&Save
  // && Exit" becomes "Save & Exit".
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += caption[i];
  }
  return out;
}

std::string TranslateCaption(std::string_view caption) {
  const std::string_view trimmed = Trim(caption);
  // A separator or blank caption goes back with its original spaces, without a lookup.
  if (trimmed.empty() || trimmed == "-") return std::string(caption);
  return Tr(StripAccelerator(trimmed));
}

}  // namespace pelmor::gui
