#include "tavra/svg/prepare.h"

#include <algorithm>
#include <cstring>
#include <limits>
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
  std::string Name;
  std::string Value;
};

// Each declaration, in order, replaces its references throughout the text, and the values
// it inserts are searched only by the declarations after it. That comes to: a reference met
// in the text stands for the first declaration of its name, one met in a value for the first
// declaration of its name after the value's own. So the counts of replacements each
// declaration makes can be worked out first, from reference counts alone, and the budget
// applied to them in declaration order; one walk in document order then writes the result.
class TExpander {
 public:
  TExpander(std::vector<TEntity> entities, size_t longestName, TTavraEntityStats& stats)
      : entities_(std::move(entities)), longest_(longestName), stats_(stats) {
    for (int32_t i = 0; i < static_cast<int32_t>(entities_.size()); ++i) byName_[entities_[i].Name].push_back(i);
  }

  void Run(std::string_view text, std::string& out) {
    const int32_t n = static_cast<int32_t>(entities_.size());
    // occurrences[i]: references declaration i finds when its turn comes.
    std::vector<int64_t> occurrences(static_cast<size_t>(n), 0);
    ForEachReference(text, -1, [&](int32_t target) { Add(occurrences[static_cast<size_t>(target)], 1); });
    std::vector<std::vector<int32_t>> inValue(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k)
      ForEachReference(entities_[static_cast<size_t>(k)].Value, k,
                       [&](int32_t target) { inValue[static_cast<size_t>(k)].push_back(target); });
    done_.assign(static_cast<size_t>(n), 0);
    partial_ = n;
    int64_t budget = kMaxEntityExpansion;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t found = occurrences[static_cast<size_t>(i)];
      const int64_t cost = static_cast<int64_t>(entities_[static_cast<size_t>(i)].Value.size());
      int64_t done = found;
      if (cost > 0 && found > budget / cost) {
        // The budget runs out inside this declaration: the whole expansion stops there.
        done = budget / cost;
        partial_ = i;
      }
      budget -= done * cost;
      done_[static_cast<size_t>(i)] = done;
      stats_.Replacements += done;
      stats_.Inserted += done * cost;
      if (partial_ == i) break;
      for (int32_t target : inValue[static_cast<size_t>(i)]) Add(occurrences[static_cast<size_t>(target)], done);
    }
    Write(text, out);
  }

 private:
  static void Add(int64_t& count, int64_t more) {
    count = more > std::numeric_limits<int64_t>::max() - count ? std::numeric_limits<int64_t>::max() : count + more;
  }

  // The declaration a reference to the name stands for inside the value of declaration
  // `owner` (-1: the text), or -1.
  int32_t Resolve(std::string_view name, int32_t owner) const {
    if (name.size() > longest_) return -1;
    const auto it = byName_.find(std::string(name));
    if (it == byName_.end()) return -1;
    const auto next = std::upper_bound(it->second.begin(), it->second.end(), owner);
    return next == it->second.end() ? -1 : *next;
  }

  // Calls f with the declaration of every reference in the text, in order. A reference is
  // "&", a name and ";"; the next ";" is found once for all the "&" before it.
  template <typename F>
  void ForEachReference(std::string_view text, int32_t owner, F f) {
    size_t semicolon = 0;
    for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
      if (semicolon != std::string_view::npos && semicolon <= amp) semicolon = text.find(';', amp + 1);
      if (semicolon == std::string_view::npos) break;
      const int32_t target = Resolve(text.substr(amp + 1, semicolon - amp - 1), owner);
      if (target >= 0) f(target);
    }
    stats_.Scanned += static_cast<int64_t>(text.size());
  }

  // Copies the text to out with the replacements decided by Run, values walked through an
  // explicit stack.
  void Write(std::string_view text, std::string& out) {
    struct TFrame {
      std::string_view Text;
      size_t Pos;
      int32_t Owner;
      size_t Semicolon;
    };
    int64_t partialSeen = 0;
    std::vector<TFrame> stack{{text, 0, -1, 0}};
    while (!stack.empty()) {
      TFrame& f = stack.back();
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
        f.Semicolon = f.Text.find(';', amp + 1);
        stats_.Scanned +=
            static_cast<int64_t>((f.Semicolon == std::string_view::npos ? f.Text.size() : f.Semicolon) - amp - 1);
      }
      int32_t target = -1;
      if (f.Semicolon != std::string_view::npos) target = Resolve(f.Text.substr(amp + 1, f.Semicolon - amp - 1), f.Owner);
      bool replace = target >= 0 && target < partial_;
      if (target >= 0 && target == partial_) replace = partialSeen++ < done_[static_cast<size_t>(target)];
      if (!replace) {
        out += '&';
        continue;
      }
      f.Pos = f.Semicolon + 1;
      stack.push_back({entities_[static_cast<size_t>(target)].Value, 0, target, 0});
    }
  }

  std::vector<TEntity> entities_;
  std::unordered_map<std::string, std::vector<int32_t>> byName_;
  size_t longest_;
  TTavraEntityStats& stats_;
  std::vector<int64_t> done_;
  int32_t partial_ = 0;  // the declaration at which the budget ran out, or the count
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

  std::vector<TEntity> entities;
  size_t longest = 0;
  size_t i = 0;
  int32_t declared = 0;
  while (declared < kMaxEntityDeclarations) {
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
    ++declared;
    ++st.Declarations;
    // A name holding "&" or ";" is no name a reference could spell.
    if (name.empty() || name.size() > kMaxEntityName || name.find_first_of("&;") != std::string_view::npos) continue;
    entities.push_back({std::string(name), std::string(value)});
    longest = std::max(longest, name.size());
  }
  if (entities.empty()) return;
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, static_cast<size_t>(doctypeEnd));
  TExpander(std::move(entities), longest, st).Run(std::string_view(text).substr(static_cast<size_t>(doctypeEnd)), out);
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
