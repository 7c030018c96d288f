#pragma once
// The translation table: every text the desktop program shows is looked up by its English
// text in the table of the current language. The tables come from the LANGUAGES resource.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::gui {

class TLanguage {
 public:
  using TTable = std::map<std::string, std::string, std::less<>>;

  // Empty; Load fills it from the resource.
  TLanguage() = default;
  // Parses the LANGUAGES resource and selects the locale's language. Raises
  // std::runtime_error when the resource is missing or repeats a section or key.
  void Load();
  // Empties the tables and reads LANGUAGES text: "[Name]" opens a section, ";" starts a
  // comment, "key = value" is an entry. A translation whose %s/%d placeholders differ from
  // its key's is dropped (its English text is shown instead) and listed in Rejected().
  void Parse(std::string_view text);
  // The current language's text for an English text; "Add Files..." is looked up as
  // "Add Files" and keeps its dots. A missing entry gives the English text.
  std::string Translate(std::string_view text) const;
  // Selects a language; an unknown name selects English.
  void SetLanguage(const std::string& name);
  // Every language name, sorted without regard to case.
  std::vector<std::string> GetLanguages() const;
  const std::string& CurrentName() const { return currentName_; }
  bool HasLanguage(const std::string& name) const { return tables_.count(name) != 0; }
  // The entries dropped by Parse, as "Language: key".
  const std::vector<std::string>& Rejected() const { return rejected_; }

  // The language of LC_ALL, LANG or LC_MESSAGES (the first that is set), English when none
  // matches.
  static std::string SystemLanguage();
  static std::string LanguageFromLocale();

 private:
  std::map<std::string, TTable, std::less<>> tables_;
  std::string currentName_;
  const TTable* currentTable_ = nullptr;
  std::vector<std::string> rejected_;
};

// The program's one table, loaded on first use.
TLanguage& Lang();
// Lang().Translate(text).
std::string Tr(std::string_view text);

// A caption without its accelerator marks: a single "&" is dropped, "&&" becomes "&".
std::string StripAccelerator(std::string_view caption);
// The translation of a caption or hint as forms show it: trimmed, accelerators removed; an
// empty text or a lone "-" (a menu separator) is returned unchanged.
std::string TranslateCaption(std::string_view caption);

// The %s and %d placeholders of a text, in order ("%%" is none).
std::string PlaceholdersOf(std::string_view text);

}  // namespace pelmor::gui
