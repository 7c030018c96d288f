#pragma once
// Start-up registration of every container format, in the fixed order raw, VHDX, VHD,
// VDI, qcow2, VMDK, split VMDK; that order is the order of the signature probes.
namespace pelmor {

// Registers every format's reader and writer classes. Call once at program start (and
// at the start of tests that open images); later calls do nothing.
void RegisterContainerClasses();

}  // namespace pelmor
