#include "engine/containers/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/containers/raw.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

const char kDescriptorText[] = "# Disk DescriptorFile";
constexpr size_t kDescriptorLength = sizeof(kDescriptorText) - 1;  // 21

// The extension from the last dot of the name (not of a folder), dot included.
std::string ExtensionOf(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return fileName.substr(dot);
}

const TContainerClass* FirstProbed(const TImageFile& file) {
  for (const TContainerClass* cls : ContainerClasses())
    if (cls->Probe(file)) return cls;
  return nullptr;
}

const TContainerClass& RawClass() {
  const TContainerClass* cls = nullptr;
  for (const TContainerClass* c : ContainerClasses())
    if (c->Format() == TContainerFormat::cfRaw) {
      cls = c;
      break;
    }
  return cls ? *cls : TRawContainer::ClassObject();
}

// The choice by extension once no signature was found.
const TContainerClass& ChooseByExtension(const std::string& fileName, const TImageFile& file) {
  TContainerFormat e = FormatFromExtension(fileName);
  if (e == TContainerFormat::cfRaw) return RawClass();
  if (e == TContainerFormat::cfAuto)
    throw EDeclined(TReasonKind::rkNotImage,
                    Format("%s: no recognised container signature", {fileName}));
  if (FindContainerClass(e, file) != nullptr)
    throw EDeclined(TReasonKind::rkNotImage,
                    Format("%s: the extension says %s but the file carries no %s signature",
                           {fileName, FormatName(e), FormatName(e)}));
  throw EDeclined(TReasonKind::rkUnsupported, Format("%s: %s images are not supported yet",
                                                     {fileName, FormatName(e)}));
}

// Opens the file afresh as the probed format. A raw disk whose guest data happens to
// start with another format's signature carries nothing more of it (ProbeDeep), or fails
// here as damage (its headers, tables or sizes do not hold together), and stays raw.
// Anything else is the image's own answer and passes on: a refusal (a differencing, dirty
// or encrypted image, a VHDX with a log to replay) with its reason, a file in use, an I/O
// error. Raw would copy the container's own bytes as if they were a disk.
std::unique_ptr<TContainer> TryOpenAs(const TContainerClass& cls, const std::string& fileName,
                                      const TImageFile& file) {
  if (!cls.ProbeDeep(file)) return nullptr;
  try {
    return cls.Create(file.LocksProbed() ? TImageFile::Open(fileName)
                                         : TImageFile::OpenOwn(fileName));
  } catch (const EParseError&) {
    return nullptr;
  }
}

bool ProbedClassNeedsProof(const TContainerClass& cls, const std::string& fileName) {
  return cls.Format() != TContainerFormat::cfRaw && HasRawExtension(fileName);
}

[[noreturn]] void RaiseUnsupported(const std::string& fileName, TContainerFormat format) {
  throw EDeclined(TReasonKind::rkUnsupported, Format("%s: %s images are not supported yet",
                                                     {fileName, FormatName(format)}));
}

}  // namespace

const std::vector<std::string>& RawExtensions() {
  static const std::vector<std::string> extensions = {".img", ".raw", ".dd", ".bin"};
  return extensions;
}

bool HasRawExtension(const std::string& fileName) {
  std::string ext = LowerAscii(ExtensionOf(fileName));
  if (ext.empty()) return false;
  for (const std::string& raw : RawExtensions())
    if (ext == raw) return true;
  return false;
}

TContainerFormat FormatFromExtension(const std::string& fileName) {
  if (HasRawExtension(fileName)) return TContainerFormat::cfRaw;
  std::string ext = ExtensionOf(fileName);
  TContainerFormat format = TContainerFormat::cfAuto;
  if (ext.size() > 1 && ParseFormatName(ext.substr(1), format)) return format;
  return TContainerFormat::cfAuto;
}

const TContainerClass* FindContainerClass(TContainerFormat format, const TImageFile& file) {
  const TContainerClass* first = nullptr;
  for (const TContainerClass* cls : ContainerClasses()) {
    if (cls->Format() != format) continue;
    if (cls->Probe(file)) return cls;
    if (!first) first = cls;
  }
  return first;
}

const TContainerClass& ChooseContainerClass(const std::string& fileName, TContainerFormat format,
                                            const TImageFile& file) {
  if (format != TContainerFormat::cfAuto) {
    const TContainerClass* cls = FindContainerClass(format, file);
    if (!cls) RaiseUnsupported(fileName, format);
    return *cls;
  }
  if (const TContainerClass* probed = FirstProbed(file)) {
    if (!ProbedClassNeedsProof(*probed, fileName)) return *probed;
    if (TryOpenAs(*probed, fileName, file)) return *probed;
    return RawClass();
  }
  return ChooseByExtension(fileName, file);
}

std::unique_ptr<TContainer> OpenImage(const std::string& fileName, TContainerFormat format) {
  return OpenImageFile(TImageFile::Open(fileName), format);
}

std::unique_ptr<TContainer> OpenOwnOutput(const std::string& fileName, TContainerFormat format) {
  return OpenImageFile(TImageFile::OpenOwn(fileName), format);
}

std::unique_ptr<TContainer> OpenImageFile(std::unique_ptr<TImageFile> file,
                                          TContainerFormat format) {
  const std::string fileName = file->Name();
  const TContainerClass* chosen = nullptr;
  if (format == TContainerFormat::cfAuto) {
    // The same choice as ChooseContainerClass, keeping the proving open when it succeeds
    // rather than parsing the image twice.
    if (const TContainerClass* probed = FirstProbed(*file)) {
      if (!ProbedClassNeedsProof(*probed, fileName)) {
        chosen = probed;
      } else if (std::unique_ptr<TContainer> proven = TryOpenAs(*probed, fileName, *file)) {
        return proven;  // the first handle closes here
      } else {
        chosen = &RawClass();
      }
    } else {
      chosen = &ChooseByExtension(fileName, *file);
    }
  } else {
    chosen = &ChooseContainerClass(fileName, format, *file);
  }
  // The container owns the file from here; a constructor that throws frees it.
  return chosen->Create(std::move(file));
}

bool IsDescriptorFile(const std::string& fileName) {
  int fd;
  do {
    fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool result = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TakeSharedFlock(fd) == 0 &&
      ProbeRecordLocks(fd) == 0) {
    char buffer[kDescriptorLength];
    ssize_t n;
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    result = n == static_cast<ssize_t>(kDescriptorLength) &&
             std::memcmp(buffer, kDescriptorText, kDescriptorLength) == 0;
  }
  ::close(fd);
  return result;
}

}  // namespace pelmor
