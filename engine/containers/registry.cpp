#include "engine/containers/registry.h"

#include <mutex>

#include "engine/containers/qcow2.h"
#include "engine/containers/raw.h"
#include "engine/containers/vdi.h"
#include "engine/containers/vhd.h"
#include "engine/containers/vhdx.h"
#include "engine/containers/vmdk.h"
#include "engine/containers/vmdksplit.h"

namespace pelmor {

// The one place where formats join the registries. Each format adds one line here, in
// the fixed order raw, VHDX, VHD, VDI, qcow2, VMDK, split VMDK (the order of signature
// probes), calling its own Register...Classes(), which registers its reader first and
// its writer second.
void RegisterContainerClasses() {
  // Two threads starting at once must not register twice or see half a registry.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterRawClasses();
    RegisterVhdxClasses();
    RegisterVhdClasses();
    RegisterVdiClasses();
    RegisterQcow2Classes();
    RegisterVmdkClasses();
    RegisterVmdkSplitClasses();
  });
}

}  // namespace pelmor
