/*
 * Turns transform lists into one matrix and path data into commands with their numbers. Both
 * parsers move a single index forward, and each pass of their loops consumes text or ends, so
 * malformed input cannot hold them up. ParseTransform reads a function name, has ReadTransformArgs
 * collect the numbers, and multiplies the matrix onto the result. ParsePathData only splits the
 * text; grouping the numbers and tracking the current point are left to users such as MapPathData.
 */
#include "tavra/svg/geometry.h"

#include <cmath>

#include "tavra/svg/rendererbase.h"

namespace tavra {

namespace {

inline bool IsSeparator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsPathCommand(char c) {
  switch (c) {
    case 'A': case 'C': case 'H': case 'L': case 'M': case 'Q': case 'S': case 'T': case 'V': case 'Z':
    case 'a': case 'c': case 'h': case 'l': case 'm': case 'q': case 's': case 't': case 'v': case 'z':
      return true;
    default:
      return false;
  }
}

constexpr double kRadiansPerDegree = 0.017453292519943295;

// The arguments of one transform function: up to six numbers, further ones read and
// dropped; i moves past the ")".
int ReadTransformArgs(std::string_view text, size_t& i, float args[6]) {
  int count = 0;
  const size_t open = text.find('(', i);
  // Without an opening bracket the index jumps to the end of the text, which also ends the loop in
  // ParseTransform.
  if (open == std::string_view::npos) {
    i = text.size();
    return 0;
  }
  i = open + 1;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    if (i >= text.size() || text[i] == ')') break;
    const size_t start = i;
    if (text[i] == '+' || text[i] == '-') ++i;
    while (i < text.size()) {
      const char c = text[i];
      if (IsDigit(c) || c == '.') ++i;
      else if (c == 'e' || c == 'E') {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      } else break;
    }
    // A character that starts no number is stepped over; without this the loop would stay on it
    // forever.
    if (i == start) {
      ++i;
      continue;
    }
    const float v = ParseNumber(text.substr(start, i - start));
    if (count < 6) args[count] = v;
    // Counts dropped numbers too, so the result may exceed 6; callers compare it with a minimum.
    ++count;
  }
  if (i < text.size()) ++i;
  return count;
}

}  // namespace

TTavraMatrix ParseTransform(std::string_view text) {
  TTavraMatrix result = MatrixIdentity();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && IsLetter(text[i])) ++i;
    if (i == start) {
      ++i;
      continue;
    }
    std::string name;
    // Lowercased so that skewX matches the name "skewx" below.
    for (size_t k = start; k < i; ++k) name += static_cast<char>(text[k] >= 'A' && text[k] <= 'Z' ? text[k] + 32 : text[k]);
    float a[6] = {0, 0, 0, 0, 0, 0};
    const int n = ReadTransformArgs(text, i, a);
    // The skew cases set a single entry, so they rely on a new matrix starting as the identity.
    TTavraMatrix m;
    if (name == "translate") m = MatrixTranslate(a[0], n >= 2 ? a[1] : 0);
    else if (name == "scale") m = n >= 2 ? MatrixScale(a[0], a[1]) : MatrixScale(a[0], a[0]);
    else if (name == "rotate") m = n >= 3 ? MatrixRotateAround(a[0], a[1], a[2]) : MatrixRotate(a[0]);
    else if (name == "skewx") m.c = static_cast<float>(std::tan(a[0] * kRadiansPerDegree));
    else if (name == "skewy") m.b = static_cast<float>(std::tan(a[0] * kRadiansPerDegree));
    else if (name == "matrix" && n >= 6) m = {a[0], a[1], a[2], a[3], a[4], a[5]};
    else continue;
    // Each function goes on the right, so the last one written acts first: under "translate(10)
    // scale(2)" x = 3 becomes 6, then 16. Unknown names, and a matrix with fewer than six numbers,
    // never get here.
    result = MatrixMultiply(result, m);
  }
  return result;
}

bool IsNotIdentity(const TTavraMatrix& m) {
  return std::fabs(m.a - 1) > 1e-4f || std::fabs(m.b) > 1e-4f || std::fabs(m.c) > 1e-4f || std::fabs(m.d - 1) > 1e-4f ||
         std::fabs(m.e) > 1e-4f || std::fabs(m.f) > 1e-4f;
}

void TTavraSvgRendererBase::ApplyTransformAttr(const TDOMElement* element) {
  if (!element) return;
  const std::string& text = element->GetAttribute("transform");
  if (text.empty()) return;
  const TTavraMatrix m = ParseTransform(text);
  if (IsNotIdentity(m)) Transform(m);
}

std::vector<TTavraSvgPathCmd> ParsePathData(std::string_view text) {
  std::vector<TTavraSvgPathCmd> list;
  TTavraSingleArray args;
  args.reserve(32);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && IsSeparator(text[i])) ++i;
    if (i >= n) break;
    const char cmd = text[i++];
    if (!IsPathCommand(cmd)) continue;
    const bool arc = cmd == 'A' || cmd == 'a';
    args.clear();
    while (i < n) {
      while (i < n && IsSeparator(text[i])) ++i;
      if (i >= n || IsPathCommand(text[i])) break;
      const size_t slot = args.size() % 7;
      // Arc flags are single digits that may be written without separators. In "a5 5 0 0110 10"
      // the text "0110" yields the flags 0 and 1 and then the number 10.
      if (arc && (slot == 3 || slot == 4) && (text[i] == '0' || text[i] == '1')) {
        args.push_back(static_cast<float>(text[i] - '0'));
        ++i;
        continue;
      }
      const size_t start = i;
      if (text[i] == '+' || text[i] == '-') ++i;
      bool dot = false;
      // A second dot starts a new number, so ".5.5" reads as 0.5 and 0.5; a sign does the same in
      // "10-5".
      while (i < n && (IsDigit(text[i]) || (text[i] == '.' && !dot))) {
        if (text[i] == '.') dot = true;
        ++i;
      }
      if (i < n && i > start && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < n && IsDigit(text[i])) ++i;
      }
      // A character that fits no number ends this command. The outer loop then skips ahead to the
      // next command letter, while the numbers read so far are kept.
      if (i == start) break;
      args.push_back(ParseNumber(text.substr(start, i - start)));
    }
    // Stored even without numbers, as Z has none. Repeated groups stay together, so "L 1 2 3 4" is
    // one command with four values.
    list.push_back({cmd, args});
  }
  return list;
}

}  // namespace tavra
