/*
 * Turns plain text into HTML by escaping first and adding markup afterwards. FormatHtml gathers
 * literal text until a placeholder ends, then sends the literal and the argument separately
 * through TextToHtml, which builds on EscapeHtml. No state is kept between calls.
 */
#include "tavra/base/htmltext.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tavra {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20; they pass through
    // unchanged.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7F)
          out += "\xEF\xBF\xBD";
        else
          out += c;
    }
  }
  return out;
}

std::string TextToHtml(std::string_view text) {
  // Escaping must come first, or the tags and &nbsp; added below would be escaped too.
  const std::string escaped = EscapeHtml(text);
  std::string lines;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\r') {
      lines += '\n';
      if (i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
    } else if (escaped[i] == '\t') {
      lines += "    ";
    } else {
      lines += escaped[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Pairs are taken from the left: three spaces become " &nbsp; ", and a tab, by now four
    // spaces, becomes two pairs.
    if (lines[i] == ' ' && i + 1 < lines.size() && lines[i + 1] == ' ') {
      out += " &nbsp;";
      ++i;
    } else if (lines[i] == '\n') {
      out += "<br>";
    } else {
      out += lines[i];
    }
  }
  return out;
}

std::string FormatHtml(std::string_view fmt, const std::vector<std::string>& args) {
  std::string result, literal;
  size_t n = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      literal += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t digits = j;
    while (digits < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[digits]))) ++digits;
    if (digits > j && digits < fmt.size() && fmt[digits] == ':') {
      // An index counts from zero and moves the running position: "%1:s %s" takes args[1], then
      // args[2].
      n = std::stoul(std::string(fmt.substr(j, digits - j)));
      j = digits + 1;
    }
    size_t k = j;
    int stars = 0;
    long precision = -1;
    while (k < fmt.size() && !std::strchr("defgmnpsuxDEFGMNPSUX", fmt[k])) {
      if (fmt[k] == '*') ++stars;
      if (fmt[k] == '.') precision = std::strtol(std::string(fmt.substr(k + 1)).c_str(), nullptr, 10);
      if (!std::strchr("-0123456789.*", fmt[k])) throw std::invalid_argument("Malformed placeholder in a format");
      ++k;
    }
    if (k >= fmt.size()) throw std::invalid_argument("Malformed placeholder in a format");
    // Each star uses up an argument without showing it, so "%*d" at the start prints args[1].
    n += static_cast<size_t>(stars);
    if (n >= args.size()) throw std::invalid_argument("Missing format argument");
    std::string argument = args[n];
    // Cutting before escaping keeps references whole: "%.3s" with "a&bc" gives "a&amp;b".
    if ((fmt[k] == 's' || fmt[k] == 'S') && precision >= 0 && static_cast<size_t>(precision) < argument.size())
      argument.resize(static_cast<size_t>(precision));
    result += TextToHtml(literal) + "<b>" + TextToHtml(argument) + "</b>";
    literal.clear();
    ++n;
    // The loop's own increment then steps past the conversion letter.
    i = k;
  }
  return result + TextToHtml(literal);
}

}  // namespace tavra
