#pragma once
// Rendered pages against committed reference pictures. A reference carries a stamp (the
// renderer's name and the digest of the page text it was drawn from), so that a picture from
// anywhere else, or one left behind when its page changed, is refused rather than compared.
// PELMOR_UPDATE_REFERENCES=1 in the environment writes the references instead of comparing
// (scripts/update-references.sh); look at them before committing them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/tavra/support/toolrun.h"

namespace pelmor::testing {

inline bool UpdatingReferences() {
  const char* v = std::getenv("PELMOR_UPDATE_REFERENCES");
  return v && std::string(v) == "1";
}

inline bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

inline std::string RunPngReference(const std::string& action, const std::string& rendered,
                                   const std::string& reference, const std::string& source) {
  const std::string command = "/usr/bin/python3 " PELMOR_SOURCE_DIR "/tests/tavra/support/pngreference.py " + action +
                              " '" + rendered + "' '" + reference + "' '" + source + "' 2>&1";
  int status = 0;
  return ::tavra::testing::RunAndCapture(command, status);
}

// At most maxShare of the pixels may differ by more than 16 in a channel (antialiasing and
// glyph rasterising differences between library versions).
inline void ExpectMatchesReference(const std::string& rendered, const std::string& reference,
                                   const std::string& source, double maxShare = 0.005) {
  SCOPED_TRACE(reference);
  if (UpdatingReferences()) {
    EXPECT_EQ(RunPngReference("stamp", rendered, reference, source), "stamped\n");
    return;
  }
  const std::string text = RunPngReference("compare", rendered, reference, source);
  std::istringstream in(text);
  std::string word;
  double share = 1;
  int worst = 255;
  ASSERT_TRUE(in >> word) << "the comparison did not run";
  ASSERT_EQ(word, "same") << text << "(regenerate with scripts/update-references.sh)";
  ASSERT_TRUE(in >> share >> worst) << text;
  EXPECT_LE(share, maxShare) << "share of differing pixels; largest difference " << worst;
}

}  // namespace pelmor::testing
