/*
 * Builds error texts and maps exceptions to a reason kind. Format walks its pattern once, taking
 * one argument per placeholder, and raises EPmrError itself when a placeholder and its argument
 * disagree. The ReasonOfException overloads for pointers end in the one taking a reference, which
 * asks the engine's own exceptions first and then recognises system errors.
 */
#include "engine/core/errors.h"

#include <cstring>
#include <filesystem>
#include <ios>

namespace pelmor {

namespace {

// Joins the text by hand: going through Format here could fail again on the same kind of fault.
[[noreturn]] void BadFormat(std::string_view fmt) {
  throw EPmrError("Format \"" + std::string(fmt) + "\" does not match its arguments");
}

// Digits come out lowest first and are reversed at the end. The do loop makes zero print as "0",
// and the 64-bit maximum needs 20 decimal digits, which buf holds.
std::string Digits(uint64_t value, unsigned radix) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buf[24];
  int n = 0;
  do {
    buf[n++] = kDigits[value % radix];
    value /= radix;
  } while (value != 0);
  std::string s;
  s.reserve(static_cast<size_t>(n));
  while (n > 0) s.push_back(buf[--n]);
  return s;
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto arg = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i >= fmt.size()) BadFormat(fmt);
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool left = false, zero = false;
    // Flags are read before the width, so the leading 0 of "%08x" is a flag and 8 the width.
    while (i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0')) {
      if (fmt[i] == '-') left = true; else zero = true;
      ++i;
    }
    size_t width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + static_cast<size_t>(fmt[i++] - '0');
    bool hasPrecision = false;
    size_t precision = 0;
    if (i < fmt.size() && fmt[i] == '.') {
      hasPrecision = true;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
        precision = precision * 10 + static_cast<size_t>(fmt[i++] - '0');
    }
    // Checked before conv and the argument are read, so neither a cut-off placeholder nor a short
    // argument list reads past its end.
    if (i >= fmt.size() || arg == args.end()) BadFormat(fmt);
    char conv = fmt[i++];
    const TFormatArg& a = *arg++;
    std::string body;
    bool negative = false;
    switch (conv) {
      case 's':
        if (!a.IsText()) BadFormat(fmt);
        body = std::string(a.Text());
        if (hasPrecision && body.size() > precision) body.resize(precision);
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        if (a.IsText()) BadFormat(fmt);
        uint64_t magnitude;
        if (conv == 'x' || conv == 'X') {
          magnitude = a.AsUnsigned();
          // The argument was widened to 64 bits, so a 32-bit -1 holds 64 one bits; the mask cuts
          // it back to FFFFFFFF. Eight-byte values skip this because a shift by 64 is undefined.
          if (a.Width() < 8) magnitude &= (uint64_t{1} << (8 * a.Width())) - 1;
        } else if (conv == 'd' && a.IsSigned() && a.AsSigned() < 0) {
          negative = true;
          // Negating as unsigned also works for the lowest 64-bit number, whose magnitude does not
          // fit a signed one.
          magnitude = 0 - a.AsUnsigned();
        } else {
          magnitude = a.AsUnsigned();
          if (conv == 'u' && a.IsSigned() && a.Width() < 8) magnitude &= (uint64_t{1} << (8 * a.Width())) - 1;
        }
        body = Digits(magnitude, (conv == 'x' || conv == 'X') ? 16 : 10);
        if (hasPrecision && body.size() < precision) body.insert(0, precision - body.size(), '0');
        break;
      }
      default:
        BadFormat(fmt);
    }
    // The sign is kept apart from the digits so that zero padding can go between them: "%06d" with
    // -42 has length 3 and gives -00042. Left alignment wins over the zero flag, and texts are
    // padded with spaces.
    size_t len = body.size() + (negative ? 1 : 0);
    if (len < width) {
      size_t pad = width - len;
      if (left) {
        if (negative) out.push_back('-');
        out += body;
        out.append(pad, ' ');
      } else if (zero && conv != 's') {
        if (negative) out.push_back('-');
        out.append(pad, '0');
        out += body;
      } else {
        out.append(pad, ' ');
        if (negative) out.push_back('-');
        out += body;
      }
    } else {
      if (negative) out.push_back('-');
      out += body;
    }
  }
  return out;
}

EPmrError::EPmrError(std::string message) : message_(std::move(message)) {}

EPmrError::EPmrError(TReasonKind reason, std::string message) : message_(std::move(message)), reason_(reason) {}

// A stored rkOther counts as no reason given, so an EParseError raised with it still reports
// rkDamaged.
TReasonKind EPmrError::Reason() const noexcept {
  return reason_ != TReasonKind::rkOther ? reason_ : DefaultReason();
}

// The base is built first and gets the message before it is moved into message_. The separate copy
// is needed because system_error's own what() adds the error number's text.
EInOutError::EInOutError(std::string message, int errorNumber)
    : std::system_error(errorNumber, std::generic_category(), message), message_(std::move(message)) {}

TReasonKind ReasonOfException(const std::exception& e) noexcept {
  if (auto* p = dynamic_cast<const EPmrError*>(&e)) return p->Reason();
  // filesystem_error and ios_base::failure derive from system_error here; name them anyway.
  if (dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const std::filesystem::filesystem_error*>(&e) ||
      dynamic_cast<const std::ios_base::failure*>(&e))
    return TReasonKind::rkIo;
  return TReasonKind::rkOther;
}

TReasonKind ReasonOfException(const std::exception* e) noexcept {
  return e ? ReasonOfException(*e) : TReasonKind::rkOther;
}

// The held exception can be examined only by throwing it again. Both handlers together catch
// whatever comes out, which the noexcept promise depends on.
TReasonKind ReasonOfException(const std::exception_ptr& e) noexcept {
  if (!e) return TReasonKind::rkOther;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ReasonOfException(ex);
  } catch (...) {
    return TReasonKind::rkOther;
  }
}

std::string SysErrorMessage(int errorNumber) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(errorNumber, buf, sizeof buf);
  // Copy the text before returning, since it may lie in the local buf.
  return text ? std::string(text) : std::string();
}

}  // namespace pelmor
