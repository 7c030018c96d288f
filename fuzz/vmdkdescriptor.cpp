// Feeds arbitrary text to the VMDK descriptor parser and to every question the readers
// and writers ask of a parsed descriptor (extents, identity, names, rewriting).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/containers/vmdk.h"
#include "fuzz/fuzzdisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmor;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    TVmdkDescriptor d(text);
    (void)d.CreateType();
    (void)d.Cid();
    (void)d.AllLinesAscii();
    std::string value;
    (void)d.FindValue("ddb.geometry.cylinders", value);
    d.ParseExtents();
    std::string name;
    for (int32_t i = 0; i < d.ExtentCount(); ++i) {
      (void)d.ExtentLineText(i);
      (void)d.DecodeFileName(d.Extents[static_cast<size_t>(i)].FileName, name);
      try {
        d.CheckExtent(i, true);
      } catch (const EPmrError& e) {
        fuzz::CheckRefusal(e);
      }
    }
    (void)d.EncodeFileName("disk-\xc3\xa9.vmdk", name);
    (void)d.Details();
    (void)d.RewriteLines({VmdkExtentLine(2048, "x.vmdk")}, VmdkCreateTypeMonolithic, true);
    d.CheckIdentity();
  } catch (const EPmrError& e) {
    fuzz::CheckRefusal(e);
  }
  return 0;
}
