#pragma once
// Opening an image: the container class is chosen by the readers' signature probes in
// registration order, and by the file's extension only when no signature is found.
#include <memory>
#include <string>

#include "engine/containers/container.h"

namespace pelmor {

// ".img", ".raw", ".dd", ".bin", in this order.
const std::vector<std::string>& RawExtensions();
// The extension (from the last dot, dot included), ASCII lower-cased, is a raw one.
bool HasRawExtension(const std::string& fileName);
// cfRaw for a raw extension; else ParseFormatName of the extension without its dot
// (vhdx, vhd, vdi, vmdk, qcow2 in any ASCII case); else cfAuto.
TContainerFormat FormatFromExtension(const std::string& fileName);
// Among the readers of that format in registration order, the first whose probe
// succeeds, else the first of the format; nullptr when the format has no reader.
const TContainerClass* FindContainerClass(TContainerFormat format, const TImageFile& file);
// The class OpenImage uses (see open.cpp for the order of the tests). A raw-named file
// whose signature names another format is opened as that format when it carries more of
// it than the signature (TContainerClass::ProbeDeep) and does not fail to open as damage
// (EParseError); then it stays raw, so guest data at the start of a raw disk never decides
// its container. Any other failure of that open (a refusal with its reason, a file in
// use) passes on: a refused image is never trimmed as raw.
const TContainerClass& ChooseContainerClass(const std::string& fileName,
                                            TContainerFormat format,
                                            const TImageFile& file);
// Opens the file (shared lock; in-use and non-regular files refused) and builds the
// container. No failure path leaves the file open.
std::unique_ptr<TContainer> OpenImage(const std::string& fileName,
                                      TContainerFormat format = TContainerFormat::cfAuto);
// OpenImage of a file this run wrote and holds, without lock probes (TImageFile::OpenOwn);
// the files that belong with it are opened the same way.
std::unique_ptr<TContainer> OpenOwnOutput(const std::string& fileName,
                                          TContainerFormat format = TContainerFormat::cfAuto);
// OpenImage's choice of class and construction over a file already open.
std::unique_ptr<TContainer> OpenImageFile(std::unique_ptr<TImageFile> file,
                                          TContainerFormat format);
// True when the file begins with the 21 bytes "# Disk DescriptorFile" (a VMDK text
// descriptor). Never raises: a directory, a missing file, a non-regular file or a file
// held by another process answers false.
bool IsDescriptorFile(const std::string& fileName);

}  // namespace pelmor
