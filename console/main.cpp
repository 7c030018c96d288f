// The console program pelmor: registers the container formats and volume readers, then
// runs the command named on the command line.
#include "console/cmdline.h"
#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"

int main(int argc, char** argv) {
  pelmor::RegisterContainerClasses();
  pelmor::RegisterVolumeReaders();
  pelmor::SetProgramArguments(argc, argv);
  return pelmor::RunProgram();
}
