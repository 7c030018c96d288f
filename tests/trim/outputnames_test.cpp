// The batch's names: the output an advice names is one that the table does not hold and
// that nothing on disk takes, pieces and work files included; a claimed name is taken.
#include "engine/trim/outputnames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/paths.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::TTempDir;

TEST(OutputNames, ClaimsTheFirstNameNothingTakes) {
  // A split output: the descriptor and one piece beside it.
  const TOutputNames::TFilesOf split = [](const std::string& name) {
    const std::string stem = name.substr(0, name.rfind('.'));
    return std::vector<std::string>{name, stem + "-s001.vmdk"};
  };
  const TOutputNames::TFilesOf single = [](const std::string& name) {
    return std::vector<std::string>{name};
  };
  struct TCase {
    const char* name;
    std::vector<std::string> table;  // names the batch writes
    std::vector<std::string> disk;   // files present
    std::string wanted;
    bool pieces;
    std::string claimed;
  };
  const std::vector<TCase> cases = {
      {"nothing takes it", {}, {}, "d.qcow2", false, "d.qcow2"},
      {"a trim of the batch writes it", {"d.qcow2"}, {}, "d.qcow2", false, "d-2.qcow2"},
      {"a file holds it", {}, {"d.qcow2"}, "d.qcow2", false, "d-2.qcow2"},
      {"a folder holds it", {}, {"d.qcow2/"}, "d.qcow2", false, "d-2.qcow2"},
      {"a work file lies beside it", {}, {"d.qcow2.pelmor-tmp"}, "d.qcow2", false, "d-2.qcow2"},
      {"a run record lies beside it", {}, {"d.qcow2.pelmor-run"}, "d.qcow2", false, "d-2.qcow2"},
      {"a piece's name is written", {"d-s001.vmdk"}, {}, "d.vmdk", true, "d-2.vmdk"},
      {"a piece's name is on disk", {}, {"d-s001.vmdk"}, "d.vmdk", true, "d-2.vmdk"},
      {"the next is taken too", {"d.vdi"}, {"d-2.vdi"}, "d.vdi", false, "d-3.vdi"},
      {"no extension", {"d"}, {}, "d", false, "d-2"},
      {"a dot in the folder only", {"x.y/d"}, {}, "x.y/d", false, "x.y/d-2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir folder;
    const std::string prefix = folder.Path() + "/";
    test::RunOrFail("mkdir -p " + test::ShellQuote(prefix + "x.y"));
    for (const auto& file : c.disk) {
      if (file.back() == '/')
        test::RunOrFail("mkdir " + test::ShellQuote(prefix + file));
      else
        test::WriteFileBytes(prefix + file, {1});
    }
    std::vector<std::string> table;
    for (const auto& name : c.table) table.push_back(prefix + name);
    TOutputNames names(table);
    EXPECT_EQ(names.ClaimFree(prefix + c.wanted, c.pieces ? split : single), prefix + c.claimed);
    // What nothing held is left untouched on disk.
    EXPECT_FALSE(PathExists(prefix + c.claimed));
  }
}

// Two advices for one name: the second gets the next; its pieces are taken with it.
TEST(OutputNames, AClaimedNameAndItsPiecesAreTaken) {
  TTempDir dir;
  const TOutputNames::TFilesOf split = [](const std::string& name) {
    const std::string stem = name.substr(0, name.rfind('.'));
    return std::vector<std::string>{name, stem + "-s001.vmdk"};
  };
  TOutputNames names;
  EXPECT_EQ(names.ClaimFree(dir / "d.vmdk", split), dir / "d.vmdk");
  EXPECT_EQ(names.ClaimFree(dir / "d.vmdk", split), dir / "d-2.vmdk");
  // d-s001.vmdk went with the first claim: a disk named d-s001 cannot take it.
  EXPECT_EQ(names.ClaimFree(dir / "d-s001.vmdk", [](const std::string& name) {
              return std::vector<std::string>{name};
            }),
            dir / "d-s001-2.vmdk");
}

}  // namespace
}  // namespace pelmor
