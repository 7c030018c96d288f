#pragma once
// What the desktop program remembers between runs, kept in "pelmor.ini" in the settings
// folder and always replaced as a whole through a temporary file.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/trim/trim.h"

namespace pelmor::gui {

class TSettings {
 public:
  std::string Language;  // empty: the locale's language
  int32_t Width = 0;     // restored size in 96-dpi units; 0 or less: unset
  int32_t Height = 0;
  bool Maximised = false;
  int32_t SortColumn = -1;  // 0..4, anything else unsorted
  bool SortDescending = false;
  bool Replace = true;
  std::string OutputFolder;
  bool DiscardPageAndSwap = false;
  bool DiscardHibernation = false;
  bool Verify = true;

  // Reads the file; keys it lacks keep their values. A missing file is no failure. A file
  // that exists but cannot be read leaves every value as it is and marks LoadFailed.
  void Load();
  // Writes every key. After a failed load the unreadable file is first kept as
  // "pelmor.ini.bad", so that it is never replaced by defaults; when even that fails
  // nothing is written. False on any failure.
  bool Save();
  TDiscardSelection Discards() const;
  TTrimOptions TrimOptions() const;

  // The INI text of every key, as Save writes it, followed in each section by the keys of
  // the loaded text that are not ours and then by its sections that are not ours: what
  // another version of the program wrote is kept.
  std::string ToText() const;
  // Applies the keys found in INI text and keeps the others for ToText.
  void FromText(const std::string& text);

  bool LoadFailed() const { return loadFailed_; }
  // Why the last load or save failed, once; empty after it was taken.
  std::string TakeProblem();

 private:
  struct TForeignSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;  // in file order
  };
  bool loadFailed_ = false;
  std::string problem_;
  std::vector<TForeignSection> foreign_;  // sections and keys of the file that are not ours
};

TDiscardSelection MakeDiscards(bool pageAndSwap, bool hibernation);

inline constexpr const char* SettingsFileName = "pelmor.ini";

}  // namespace pelmor::gui
