/*
 * Checks the language resource and the TLanguage class that reads it. One group of tests splits
 * the text with a small reader of its own and compares the sections with each other, so a fault in
 * TLanguage::Parse cannot hide a fault in the resource. A second group feeds short texts to Parse,
 * picks a language with SetLanguage and looks at what Translate returns. The last group sets
 * locale variables for the whole process, so its fixture saves them first and puts them back
 * afterwards.
 */
#include "gui/lang.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/resources.h"

namespace pelmor::gui {
namespace {

struct TSection {
  std::string Name;
  // Holds no values, so two languages can be compared for equal layout although their translations
  // differ.
  std::vector<std::string> Shape;  // comment lines and keys in order
  // Pairs in text order rather than a map: the first and last key can be checked, and a repeated
  // key would stay visible.
  std::vector<std::pair<std::string, std::string>> Entries;
};

// The resource read line by line, as a translator sees it.
std::vector<TSection> ReadSections(std::string_view text) {
  std::vector<TSection> sections;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a line feed; pos then ends up past the text and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '[') {
      // Drops the first and the last character, so "[German]" gives "German"; the header must end
      // right at its bracket.
      sections.push_back({line.substr(1, line.size() - 2), {}, {}});
      continue;
    }
    if (sections.empty()) continue;
    // Tested before the search for " = ", so a comment that contains one is not taken for an
    // entry.
    if (line[0] == ';') {
      sections.back().Shape.push_back(line);
      continue;
    }
    // The first " = " divides the line: a value may contain another one, a key may not.
    const size_t eq = line.find(" = ");
    EXPECT_NE(eq, std::string::npos) << line;
    if (eq == std::string::npos) continue;
    // The prefix keeps keys apart from comment lines, which start with a semicolon.
    sections.back().Shape.push_back("key " + line.substr(0, eq));
    sections.back().Entries.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return sections;
}

TEST(Languages, EveryLanguageHasEveryKeyInOrderWithTheSamePlaceholders) {
  std::string_view text;
  ASSERT_TRUE(FindResource("LANGUAGES", text));
  const std::vector<std::string> order = {
      "English", "Russian", "Portuguese", "Italian", "German", "Polish", "Chinese (Simplified)", "Spanish",
      "Chinese (Traditional)", "Swedish", "Korean", "Dutch", "Czech", "French", "Finnish", "Norwegian", "Danish",
      "Japanese", "Greek", "Ukrainian", "Turkish", "Hungarian", "Romanian", "Bulgarian", "Slovak", "Slovenian"};
  const std::vector<TSection> sections = ReadSections(text);
  // Must stop the test on a mismatch, because sections[0] and order[i] below rely on equal sizes.
  ASSERT_EQ(sections.size(), order.size());
  const TSection& english = sections[0];
  ASSERT_EQ(english.Entries.size(), 129u);
  // English is the reference: its keys are the texts themselves, so each must equal its value.
  for (const auto& [key, value] : english.Entries) EXPECT_EQ(key, value);
  EXPECT_EQ(english.Entries.front().first, "File");
  EXPECT_EQ(english.Entries.back().first,
            "A trim is still running. Stop it and exit? The image being trimmed stays as it was.");
  for (size_t i = 0; i < sections.size(); ++i) {
    const TSection& s = sections[i];
    EXPECT_EQ(s.Name, order[i]);
    // Covers the comment lines too: they have to be the same in each section, at the same places
    // among the keys.
    EXPECT_EQ(s.Shape, english.Shape) << s.Name;
    for (const auto& [key, value] : s.Entries) {
      EXPECT_FALSE(value.empty()) << s.Name << ": " << key;
      EXPECT_EQ(PlaceholdersOf(value), PlaceholdersOf(key)) << s.Name << ": " << key << " = " << value;
    }
  }
  TLanguage language;
  language.Parse(text);
  // TLanguage has to agree with the comparison above: it turned down no translation.
  EXPECT_TRUE(language.Rejected().empty());
  EXPECT_EQ(language.GetLanguages().size(), 26u);
}

TEST(Languages, ReadsEveryLineEndAndIgnoresWhatIsNoEntry) {
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    const std::string e = eol;
    TLanguage language;
    // Holds a line before any section, a comment with " = " in it, a line without an equals sign,
    // blanks around key and value, and a last line without a line end.
    language.Parse("before = ignored" + e + "[English]" + e + "; comment = not an entry" + e + "Stop = Stop" + e +
                   "no equals sign" + e + "[German]" + e + "  Stop =  Anhalten \t" + e + "Size=Größe");
    language.SetLanguage("German");
    EXPECT_EQ(language.CurrentName(), "German");
    EXPECT_EQ(language.Translate("Stop"), "Anhalten") << int(e.size());
    EXPECT_EQ(language.Translate("Size"), "Größe");
    // A text without an entry comes back unchanged; "not an entry" or "ignored" here would mean
    // that such a line had been read as one.
    EXPECT_EQ(language.Translate("; comment"), "; comment");
    EXPECT_EQ(language.Translate("before"), "before");
  }
}

// A duplicate makes Parse throw, instead of one of the two silently winning.
TEST(Languages, RepeatedSectionsAndKeysAreRejected) {
  TLanguage language;
  EXPECT_THROW(language.Parse("[English]\nA = A\n[English]\n"), std::runtime_error);
  EXPECT_THROW(language.Parse("[English]\nA = A\nA = B\n"), std::runtime_error);
}

// Placeholders must match in order and in number: "%d ... %s" for "%s ... %d" is refused, and so
// is "%s%s" for "%s". A doubled percent sign is literal text and does no harm.
TEST(Languages, ATranslationWithOtherPlaceholdersFallsBackToEnglish) {
  TLanguage language;
  language.Parse("[English]\nScanning %s: %d found = Scanning %s: %d found\nFrees %s = Frees %s\n"
                 "[German]\nScanning %s: %d found = %d gefunden in %s\nFrees %s = Gibt %s%s frei\n"
                 "100%% done = 100%% fertig\n");
  language.SetLanguage("German");
  EXPECT_EQ(language.Translate("Scanning %s: %d found"), "Scanning %s: %d found");
  EXPECT_EQ(language.Translate("Frees %s"), "Frees %s");
  EXPECT_EQ(language.Translate("100%% done"), "100%% fertig");
  EXPECT_EQ(language.Rejected(), (std::vector<std::string>{"German: Scanning %s: %d found", "German: Frees %s"}));
}

TEST(Languages, TranslateKeepsTrailingDotsAndFallsBack) {
  TLanguage language;
  std::string_view text;
  ASSERT_TRUE(FindResource("LANGUAGES", text));
  language.Parse(text);
  language.SetLanguage("German");
  EXPECT_EQ(language.Translate("Browse..."), "Durchsuchen...");
  EXPECT_EQ(language.Translate("..."), "...");
  EXPECT_EQ(language.Translate("Not a key"), "Not a key");
  EXPECT_EQ(language.Translate("browse"), "browse");  // exact match only
  // An unknown language name is no error; it selects English.
  language.SetLanguage("Klingon");
  EXPECT_EQ(language.CurrentName(), "English");
  EXPECT_EQ(language.Translate("Browse"), "Browse");
  const std::vector<std::string> names = language.GetLanguages();
  ASSERT_GE(names.size(), 7u);
  // The names come sorted, not in the order of the resource, where English is first.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"Bulgarian", "Chinese (Simplified)", "Chinese (Traditional)", "Czech", "Danish",
                                      "Dutch", "English"}));
}

TEST(Languages, CaptionsLoseAcceleratorsAndSeparatorsStay) {
  EXPECT_EQ(StripAccelerator("&File"), "File");
  // A doubled ampersand stands for a literal one and becomes a single one.
  EXPECT_EQ(StripAccelerator("Save && Exit"), "Save & Exit");
  EXPECT_EQ(TranslateCaption("-"), "-");
  EXPECT_EQ(TranslateCaption("  "), "  ");
}

// Clears the three locale variables before each test, so the machine's own locale cannot decide
// the result, and restores them after it.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LANG", "LC_MESSAGES"}) {
      const char* v = std::getenv(name);
      // The \x01 marks a variable that was not set, since an empty value is a different state and
      // must be restored as empty.
      saved_.emplace_back(name, v ? std::string(v) : std::string("\x01"));
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      if (value == "\x01")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LocaleTest, LocalesMapToLanguages) {
  // A null leaves the variable unset, while "" sets it to an empty value.
  const struct {
    const char* LcAll;
    const char* Lang;
    const char* LcMessages;
    const char* Expected;
  } cases[] = {
      {nullptr, "de_DE.UTF-8", nullptr, "German"},
      {nullptr, "C", nullptr, "English"},
      {nullptr, "POSIX", nullptr, "English"},
      {nullptr, "zh_HK.UTF-8", nullptr, "Chinese (Traditional)"},
      {nullptr, "zh_TW", nullptr, "Chinese (Traditional)"},
      {nullptr, "zh_SG.UTF-8", nullptr, "Chinese (Simplified)"},
      {nullptr, "nb_NO.UTF-8", nullptr, "Norwegian"},
      {"", "fr_FR.UTF-8", nullptr, "French"},      // an empty LC_ALL counts as not set
      {"sv_SE", "fr_FR.UTF-8", nullptr, "Swedish"},  // LC_ALL first
      {nullptr, nullptr, "PT_br", "Portuguese"},     // case does not matter
      {nullptr, nullptr, nullptr, "English"},
  };
  for (const auto& c : cases) {
    // Applied to all three variables in each round, so nothing remains from the case before.
    const auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("LC_ALL", c.LcAll);
    set("LANG", c.Lang);
    set("LC_MESSAGES", c.LcMessages);
    EXPECT_EQ(TLanguage::LanguageFromLocale(), c.Expected) << (c.Lang ? c.Lang : "") << (c.LcMessages ? c.LcMessages : "");
  }
}

TEST_F(LocaleTest, TheGermanMenuCaptionIsTranslated) {
  setenv("LANG", "de_DE.UTF-8", 1);
  TLanguage language;
  // SetLanguage is not called: Load itself picks the language from the locale, so LANG has to be
  // set before it.
  language.Load();
  EXPECT_EQ(language.CurrentName(), "German");
  // The key is "File", and lookups are exact, so the accelerator has to go first.
  EXPECT_EQ(language.Translate(StripAccelerator("&File")), "Datei");
}

}  // namespace
}  // namespace pelmor::gui
