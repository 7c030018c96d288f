#include "tavra/svg/prepare.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "tavra/base/strutils.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

bool IsSvgText(std::string_view text) {
  const size_t n = text.size();
  if (n <= 3) return false;
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto startsAt = [&](size_t i, const char* what) {
    const size_t len = std::strlen(what);
    return i + len <= n && text.compare(i, len, what) == 0;
  };
  size_t i = startsAt(0, "\xEF\xBB\xBF") ? 3 : 0;
  auto skipPast = [&](const char* marker) {
    const size_t found = text.find(marker, i);
    i = found == std::string_view::npos ? n : found + std::strlen(marker);
  };
  for (;;) {
    while (i < n && at(i) <= 32) ++i;
    if (i >= n) return false;
    if (n - i >= 4 && text[i] == '<' && LowerAsciiChar(text[i + 1]) == 's' && LowerAsciiChar(text[i + 2]) == 'v' &&
        LowerAsciiChar(text[i + 3]) == 'g')
      return true;
    if (n - i < 2 || text[i] != '<') return false;
    if (text[i + 1] == '?') {
      i += 2;
      skipPast("?>");
    } else if (startsAt(i, "<!--")) {
      i += 4;
      skipPast("-->");
    } else if (text[i + 1] == '!') {
      i += 2;
      int64_t brackets = 0;
      bool done = false;
      while (i < n && !done) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
          const size_t close = text.find(c, i + 1);
          i = close == std::string_view::npos ? n : close + 1;
        } else if (startsAt(i, "<!--")) {
          i += 4;
          skipPast("-->");
        } else {
          if (c == '[') ++brackets;
          else if (c == ']' && brackets > 0) --brackets;
          else if (c == '>' && brackets == 0) done = true;
          ++i;
        }
      }
      if (!done) return false;
    } else {
      return false;
    }
  }
}

bool IsSvgBuffer(const uint8_t* bytes, int64_t length) {
  if (!bytes || length <= 0) return false;
  const int64_t n = length < kSvgSniffBytes ? length : kSvgSniffBytes;
  return IsSvgText(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)));
}

namespace {

struct TEntity {
  std::string Value;
  int32_t Index;  // declaration order
};

class TExpander {
 public:
  TExpander(const std::unordered_map<std::string, TEntity>& entities, size_t longestName, TTavraEntityStats& stats)
      : entities_(entities), longest_(longestName), stats_(stats) {}

  // Copies the text to out, expanding references; values are walked through an explicit
  // stack, each searched only for entities declared after its own.
  void Run(std::string_view text, std::string& out) {
    struct TFrame {
      std::string_view Text;
      size_t Pos;
      int32_t MinIndex;  // references to entities with a higher index are expanded
      size_t Semicolon;  // the next ";" at or after Pos, found once per ";"
    };
    std::vector<TFrame> stack{{text, 0, -1, 0}};
    while (!stack.empty()) {
      TFrame& f = stack.back();
      if (stopped_) {
        out.append(f.Text.substr(f.Pos));
        stack.pop_back();
        continue;
      }
      const size_t amp = f.Text.find('&', f.Pos);
      const size_t runEnd = amp == std::string_view::npos ? f.Text.size() : amp;
      out.append(f.Text.substr(f.Pos, runEnd - f.Pos));
      stats_.Scanned += static_cast<int64_t>(runEnd - f.Pos) + 1;
      if (amp == std::string_view::npos) {
        stack.pop_back();
        continue;
      }
      f.Pos = amp + 1;
      if (f.Semicolon != std::string_view::npos && f.Semicolon <= amp) {
        const size_t from = amp + 1;
        f.Semicolon = f.Text.find(';', from);
        stats_.Scanned += static_cast<int64_t>((f.Semicolon == std::string_view::npos ? f.Text.size() : f.Semicolon) - from);
      }
      const TEntity* entity = nullptr;
      if (f.Semicolon != std::string_view::npos && f.Semicolon - amp - 1 <= longest_) {
        auto it = entities_.find(std::string(f.Text.substr(amp + 1, f.Semicolon - amp - 1)));
        if (it != entities_.end() && it->second.Index > f.MinIndex) entity = &it->second;
      }
      if (!entity) {
        out += '&';
        continue;
      }
      const int64_t cost = entity->Value.empty() ? 1 : static_cast<int64_t>(entity->Value.size());
      if (stats_.Inserted + cost > kMaxEntityExpansion || stats_.Replacements >= kMaxEntityReplacements) {
        stopped_ = true;
        out += '&';
        continue;
      }
      stats_.Inserted += cost;
      ++stats_.Replacements;
      f.Pos = f.Semicolon + 1;
      stack.push_back({entity->Value, 0, entity->Index, 0});
    }
  }

 private:
  const std::unordered_map<std::string, TEntity>& entities_;
  size_t longest_;
  TTavraEntityStats& stats_;
  bool stopped_ = false;
};

}  // namespace

void ExpandEntities(std::string& text, int64_t doctypeStart, int64_t doctypeEnd, TTavraEntityStats* stats) {
  TTavraEntityStats local;
  TTavraEntityStats& st = stats ? *stats : local;
  const int64_t length = static_cast<int64_t>(text.size());
  if (doctypeStart < 1 || doctypeEnd > length || doctypeStart > doctypeEnd) return;
  const size_t open = text.find('[', static_cast<size_t>(doctypeStart - 1));
  if (open == std::string::npos) return;
  const size_t close = text.find(']', open + 1);
  if (close == std::string::npos || static_cast<int64_t>(close) + 1 > doctypeEnd) return;
  const std::string_view subset = std::string_view(text).substr(open + 1, close - open - 1);

  std::unordered_map<std::string, TEntity> entities;
  size_t longest = 0;
  int32_t index = 0;
  size_t i = 0;
  while (index < kMaxEntityDeclarations) {
    const size_t at = subset.find("<!ENTITY", i);
    if (at == std::string_view::npos) break;
    i = at + 8;
    while (i < subset.size() && static_cast<unsigned char>(subset[i]) <= 32) ++i;
    const size_t nameStart = i;
    while (i < subset.size() && static_cast<unsigned char>(subset[i]) > 32 && subset[i] != '"' && subset[i] != '\'') ++i;
    const std::string_view name = subset.substr(nameStart, i - nameStart);
    while (i < subset.size() && static_cast<unsigned char>(subset[i]) <= 32) ++i;
    if (i >= subset.size()) break;
    const char quote = subset[i];
    if (quote != '"' && quote != '\'') continue;
    const size_t valueEnd = subset.find(quote, i + 1);
    const std::string_view value =
        subset.substr(i + 1, (valueEnd == std::string_view::npos ? subset.size() : valueEnd) - i - 1);
    i = valueEnd == std::string_view::npos ? subset.size() : valueEnd + 1;
    ++st.Declarations;
    const int32_t order = index++;
    if (name.empty() || name.size() > kMaxEntityName) continue;
    // The first declaration of a name binds it, as a later one would find its references
    // already replaced.
    if (entities.emplace(std::string(name), TEntity{std::string(value), order}).second && name.size() > longest)
      longest = name.size();
  }
  if (entities.empty()) return;
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, static_cast<size_t>(doctypeEnd));
  TExpander(entities, longest, st).Run(std::string_view(text).substr(static_cast<size_t>(doctypeEnd)), out);
  text.swap(out);
}

bool RemoveDoctype(std::string& text, TTavraEntityStats* stats) {
  const size_t start = text.find("<!DOCTYPE");
  if (start == std::string::npos) return false;
  size_t i = start + 1;
  while (i < text.size() && text[i] != '>') {
    if (text[i] == '[') {
      const size_t close = text.find(']', i + 1);
      i = close == std::string::npos ? text.size() : close + 1;
    } else {
      ++i;
    }
  }
  const int64_t end = i < text.size() ? static_cast<int64_t>(i) + 1 : static_cast<int64_t>(text.size());
  ExpandEntities(text, static_cast<int64_t>(start) + 1, end, stats);
  text.erase(start, static_cast<size_t>(end) - start);
  return true;
}

void TTavraSvgRendererBase::IndexElements(const TDOMElement* element) {
  if (!element) return;
  // Depth first in document order through an explicit stack: each element's id is stored,
  // then each child is handled by its tag before its own subtree.
  auto store = [this](const TDOMElement* e) {
    const std::string& id = e->GetAttribute("id");
    if (!id.empty()) ElementsById[id] = e;
  };
  store(element);
  // A style element inside another one adds nothing: its text is part of the outer one's,
  // and reading it again would multiply the rule text by the nesting depth.
  struct TItem {
    const TDOMElement* Element;
    bool InStyle;
  };
  const bool rootIsStyle = LowerCaseAscii(element->TagName) == "style";
  std::vector<TItem> stack;
  if (const TDOMElement* first = element->FirstElementChild()) stack.push_back({first, rootIsStyle});
  while (!stack.empty()) {
    const TItem item = stack.back();
    const TDOMElement* child = item.Element;
    stack.pop_back();
    if (const TDOMElement* next = child->NextElementSibling()) stack.push_back({next, item.InStyle});
    const std::string tag = LowerCaseAscii(child->TagName);
    const bool isStyle = tag == "style";
    if (tag == "defs") {
      CollectDefs(child);
    } else if (tag == "lineargradient" || tag == "radialgradient") {
      ParseGradient(child, tag == "radialgradient");
    } else if (isStyle && !item.InStyle) {
      const std::string sheet = CollectText(child);
      if (!sheet.empty()) ParseStyleSheet(sheet);
    }
    store(child);
    if (const TDOMElement* first = child->FirstElementChild()) stack.push_back({first, item.InStyle || isStyle});
  }
}

}  // namespace tavra
