/*
 * Pins down how messages are formatted and how an exception is turned into a TReasonKind. Format
 * fills placeholders from typed arguments and raises when the two do not fit together. The
 * program's exception classes carry a message and perhaps a reason, and ReasonOfException falls
 * back on a default for the class when none was given. Standard exceptions, thrown values of other
 * types and empty pointers go through the same function, so a catch site can ask for a reason
 * without knowing what it caught.
 */
#include "engine/core/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pelmor {
namespace {

TEST(Format, PlaceholdersMatchThePlatformRoutine) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Digits follow the type of the argument: -1 in hexadecimal gives eight digits from an int32_t
  // and sixteen from an int64_t. Hexadecimal letters are upper case even for a lower-case x. In a
  // zero-padded field the sign counts toward the width, so %04d turns -7 into -007.
  const Case cases[] = {
      {Format("%s at 0x%x: field at %d (%d bytes) lies outside the %d-byte structure",
              {"GPT header", int64_t{0x1000}, int64_t{511}, int64_t{2}, int64_t{512}}),
       "GPT header at 0x1000: field at 511 (2 bytes) lies outside the 512-byte structure"},
      {Format("%x", {uint64_t{0xDEADBEEFCAFE}}), "DEADBEEFCAFE"},
      {Format("%x", {0}), "0"},
      {Format("%d", {int64_t{-1}}), "-1"},
      {Format("%d", {INT64_MIN}), "-9223372036854775808"},
      {Format("%d", {UINT64_MAX}), "18446744073709551615"},
      {Format("%x", {int32_t{-1}}), "FFFFFFFF"},
      {Format("%x", {int64_t{-1}}), "FFFFFFFFFFFFFFFF"},
      {Format("%.8x", {0x1A}), "0000001A"},
      {Format("%08x|%4d|%-4d|%04d", {0xAB, 7, 7, -7}), "000000AB|   7|7   |-007"},
      {Format("100%% of %s", {std::string("it")}), "100% of it"},
      {Format("%u", {uint8_t{200}}), "200"},
      {Format("no placeholders", {}), "no placeholders"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchedPlaceholderIsAProgrammingFault) {
  // In turn: text for a number, a number for text, too few arguments, an unknown letter, and a
  // percent sign with nothing after it.
  EXPECT_THROW(Format("%d", {"text"}), EPmrError);
  EXPECT_THROW(Format("%s", {1}), EPmrError);
  EXPECT_THROW(Format("%d %d", {1}), EPmrError);
  EXPECT_THROW(Format("%q", {1}), EPmrError);
  EXPECT_THROW(Format("trailing %", {}), EPmrError);
}

TEST(ReasonKind, OrdinalsAreStable) {
  // Inserting or reordering values of the enumeration would shift these numbers, and code that
  // relies on the ordinal would then read a different reason. The size is fixed at four bytes for
  // the same purpose.
  EXPECT_EQ(static_cast<int32_t>(TReasonKind::rkOther), 0);
  EXPECT_EQ(static_cast<int32_t>(TReasonKind::rkDamaged), 9);
  EXPECT_EQ(static_cast<int32_t>(TReasonKind::rkIo), 14);
  EXPECT_EQ(static_cast<int32_t>(TReasonKind::rkKeptAsIs), 17);
  EXPECT_EQ(sizeof(TReasonKind), 4u);
}

TEST(Errors, ReasonIsStoredOrTheClassDefault) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    TReasonKind want;
  };
  // Holding each error as an exception_ptr lets unrelated classes, a thrown int and an empty
  // pointer share one table. Classes differ in their default: a plain EParseError means rkDamaged,
  // a plain EIOError rkIo, and a plain EDeclined rkOther.
  const Case cases[] = {
      {"EPmrError plain", std::make_exception_ptr(EPmrError("m")), TReasonKind::rkOther},
      {"EParseError plain", std::make_exception_ptr(EParseError("m")), TReasonKind::rkDamaged},
      {"EParseError unsupported", std::make_exception_ptr(EParseError(TReasonKind::rkUnsupported, "m")),
       TReasonKind::rkUnsupported},
      {"EDeclined plain", std::make_exception_ptr(EDeclined("m")), TReasonKind::rkOther},
      {"EDeclined in use", std::make_exception_ptr(EDeclined(TReasonKind::rkInUse, "m")), TReasonKind::rkInUse},
      {"EIOError plain", std::make_exception_ptr(EIOError("m")), TReasonKind::rkIo},
      {"EIOError in the way", std::make_exception_ptr(EIOError(TReasonKind::rkInTheWay, "m")),
       TReasonKind::rkInTheWay},
      {"EVerifyFailed plain", std::make_exception_ptr(EVerifyFailed("m")), TReasonKind::rkVerifyFailed},
      {"ECancelled plain", std::make_exception_ptr(ECancelled("m")), TReasonKind::rkOther},
      // An explicit rkOther is "no reason given": the class default still answers.
      {"EParseError explicit other", std::make_exception_ptr(EParseError(TReasonKind::rkOther, "m")),
       TReasonKind::rkDamaged},
      {"system_error", std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "x")),
       TReasonKind::rkIo},
      {"EInOutError", std::make_exception_ptr(EInOutError("Cannot save x", EACCES)), TReasonKind::rkIo},
      {"ios failure", std::make_exception_ptr(std::ios_base::failure("x")), TReasonKind::rkIo},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), TReasonKind::rkOther},
      {"non-std", std::make_exception_ptr(42), TReasonKind::rkOther},
      {"none", std::exception_ptr(), TReasonKind::rkOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonOfException(c.error), c.want) << c.name;
}

TEST(Errors, MessageAndReasonSurviveCatchingAsBase) {
  try {
    // Thrown as the derived class and caught by reference to the base, so the object is not sliced
    // and keeps its own default.
    throw EParseError(TReasonKind::rkUnsupported, Format("Version %d", {3}));
  } catch (const EPmrError& e) {
    EXPECT_STREQ(e.what(), "Version 3");
    EXPECT_EQ(e.Message(), "Version 3");
    EXPECT_EQ(e.Reason(), TReasonKind::rkUnsupported);
    // The default still comes from EParseError, although the stored reason takes precedence in
    // Reason().
    EXPECT_EQ(e.DefaultReason(), TReasonKind::rkDamaged);
    // Seen only as a std::exception, the object must still yield its stored reason, so the
    // function has to find the real class at run time.
    EXPECT_EQ(ReasonOfException(static_cast<const std::exception&>(e)), TReasonKind::rkUnsupported);
  }
  // A null pointer is accepted and gives rkOther.
  EXPECT_EQ(ReasonOfException(static_cast<const std::exception*>(nullptr)), TReasonKind::rkOther);
}

TEST(Errors, RealFileErrorsGiveIo) {
  const std::filesystem::path missing = "/nonexistent-pelmor-dir/missing-file";
  try {
    (void)std::filesystem::file_size(missing);
    // Reached only if file_size returns; without this line a missing exception would let the test
    // pass.
    FAIL() << "file_size of a missing file did not throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(ReasonOfException(e), TReasonKind::rkIo);
  }
  std::ifstream in;
  // A stream reports a failed open through its state alone unless failbit is in the exception
  // mask.
  in.exceptions(std::ios::failbit);
  try {
    in.open(missing);
    FAIL() << "opening a missing file did not throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(ReasonOfException(e), TReasonKind::rkIo);
  }
}

TEST(Errors, InOutErrorKeepsItsMessageVerbatim) {
  // The code is kept beside the message and not added to its text.
  EInOutError e("Cannot save /x: Permission denied", EACCES);
  EXPECT_STREQ(e.what(), "Cannot save /x: Permission denied");
  EXPECT_EQ(e.ErrorCode(), EACCES);
  // The expected text is the platform's English wording, so a translated message would not match.
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace pelmor
