#pragma once
// Plain text made safe for a page: escaping, line breaks and bold arguments. Control bytes
// (other than tab, line feed and carriage return) become U+FFFD, so a file name holding one
// never turns a page into something the loader refuses as binary.
#include <string>
#include <string_view>
#include <vector>

namespace tavra {

// "&", "<", ">" and '"' as references ("&" first); C0 controls but tab, LF and CR and DEL
// become U+FFFD.
std::string EscapeHtml(std::string_view text);
// EscapeHtml, then CR LF and CR become LF, a tab four spaces, each pair of spaces " &nbsp;"
// and each LF "<br>".
std::string TextToHtml(std::string_view text);
// Formats like printf, with each argument (given as text) escaped and in bold and the
// literal text passed through TextToHtml. Placeholders: %s %d %u %x (and e f g m n p,
// taken as text), optional index "%1:s", flags, width and precision (ignored but for %s
// precision); "%%" is a percent sign. Throws std::invalid_argument for a malformed
// placeholder or a missing argument.
std::string FormatHtml(std::string_view fmt, const std::vector<std::string>& args);

}  // namespace tavra
