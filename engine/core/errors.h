#pragma once
// The engine's exception family, the reason kind every failure carries, and the
// printf-like message formatter used to build error texts.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace pelmor {

// Stored and compared by ordinal: keep the order.
enum class TReasonKind : int32_t {
  rkOther,
  rkInUse,
  rkUnclean,
  rkBusy,
  rkSnapshot,
  rkEncrypted,
  rkUnsupported,
  rkIncomplete,
  rkNotImage,
  rkDamaged,
  rkNothingToFree,
  rkNoSpace,
  rkCannotSave,
  rkInTheWay,
  rkIo,
  rkVerifyFailed,
  rkUnrecognised,
  rkKeptAsIs,
};

// One argument of Format: any integer type or a text.
class TFormatArg {
 public:
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  TFormatArg(T value)  // NOLINT: implicit on purpose
      : kind_(std::is_signed_v<T> ? kSigned : kUnsigned),
        bits_(static_cast<uint64_t>(value)),
        width_(sizeof(T)) {}
  TFormatArg(const char* text) : kind_(kText), text_(text ? text : "") {}  // NOLINT
  TFormatArg(std::string_view text) : kind_(kText), text_(text) {}          // NOLINT
  TFormatArg(const std::string& text) : kind_(kText), text_(text) {}        // NOLINT

  bool IsText() const { return kind_ == kText; }
  bool IsSigned() const { return kind_ == kSigned; }
  // The value as a signed number (meaningful for integers).
  int64_t AsSigned() const { return static_cast<int64_t>(bits_); }
  uint64_t AsUnsigned() const { return bits_; }
  // Size in bytes of the original integer type (hex of a negative value keeps it).
  int Width() const { return width_; }
  std::string_view Text() const { return text_; }

 private:
  enum EKind { kSigned, kUnsigned, kText };
  EKind kind_;
  uint64_t bits_ = 0;
  int width_ = 0;
  std::string_view text_;
};

// The platform format routine: "%s" text, "%d" signed decimal (an unsigned argument
// prints unsigned), "%u" unsigned decimal, "%x" upper-case hex without leading zeros,
// "%%"; flags "-" and "0", a width and a ".precision" (minimum digits for numbers,
// maximum characters for texts). A placeholder that does not match its argument is a
// programming fault and raises EPmrError.
std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args);

// Base of the family: programming-level faults and the parent of the others.
class EPmrError : public std::exception {
 public:
  // Leaves the stored reason at rkOther, so Reason() gives DefaultReason().
  explicit EPmrError(std::string message);
  EPmrError(TReasonKind reason, std::string message);
  ~EPmrError() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  // The stored reason when it is not rkOther, otherwise the class's default.
  TReasonKind Reason() const noexcept;
  TReasonKind StoredReason() const noexcept { return reason_; }
  virtual TReasonKind DefaultReason() const noexcept { return TReasonKind::rkOther; }

 private:
  std::string message_;
  TReasonKind reason_ = TReasonKind::rkOther;
};

// A malformed, damaged or out-of-bounds on-disk structure (default rkDamaged).
class EParseError : public EPmrError {
 public:
  using EPmrError::EPmrError;
  TReasonKind DefaultReason() const noexcept override { return TReasonKind::rkDamaged; }
};

// An image, volume or request that is refused; the reason is given when raised.
class EDeclined : public EPmrError {
 public:
  using EPmrError::EPmrError;
};

// A failed file or system operation, or a file in the way (default rkIo).
class EIOError : public EPmrError {
 public:
  using EPmrError::EPmrError;
  TReasonKind DefaultReason() const noexcept override { return TReasonKind::rkIo; }
};

// The output differs from the source on read-back (default rkVerifyFailed).
class EVerifyFailed : public EPmrError {
 public:
  using EPmrError::EPmrError;
  TReasonKind DefaultReason() const noexcept override { return TReasonKind::rkVerifyFailed; }
};

// The user stopped the job.
class ECancelled : public EPmrError {
 public:
  using EPmrError::EPmrError;
};

// The run-time library's input/output error: outside the engine's family, reason rkIo
// through ReasonOfException. what() is exactly the message given (no error text
// appended); code() holds the error number when there is one (0 otherwise).
class EInOutError : public std::system_error {
 public:
  explicit EInOutError(std::string message, int errorNumber = 0);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  int ErrorCode() const noexcept { return code().value(); }

 private:
  std::string message_;
};

// Reason of any exception: family members give Reason(); system and I/O errors
// (std::system_error and so std::filesystem::filesystem_error, std::ios_base::failure,
// EInOutError) give rkIo; anything else rkOther.
TReasonKind ReasonOfException(const std::exception& e) noexcept;
// The same for a caught exception of any type; a null pointer or a non-std exception
// gives rkOther.
TReasonKind ReasonOfException(const std::exception_ptr& e) noexcept;
TReasonKind ReasonOfException(const std::exception* e) noexcept;

// The system's text for an error number (strerror).
std::string SysErrorMessage(int errorNumber);

}  // namespace pelmor
