#pragma once
// Hand-made NTFS structures for the NTFS tests: attribute headers, MFT entries with real
// update-sequence fix-ups, attribute-list entries, data runs and $LogFile restart pages.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/buffer.h"
#include "engine/filesystems/ntfs.h"

namespace pelmor::ntfstest {

inline size_t Align8(size_t n) { return (n + 7) / 8 * 8; }

// A resident attribute with an optional UTF-16 name.
inline TBytes Resident(uint32_t type, const std::u16string& name, const TBytes& value) {
  namespace A = NtfsAttrLayout;
  const size_t valueOffset = Align8(A::ResidentHeaderSize + name.size() * 2);
  const size_t length = Align8(valueOffset + value.size());
  TBytes a(length, 0);
  WriteLe32(a, A::Type, type);
  WriteLe32(a, A::Length, length);
  a[A::NameLength] = static_cast<uint8_t>(name.size());
  WriteLe16(a, A::NameOffset, A::ResidentHeaderSize);
  for (size_t i = 0; i < name.size(); ++i)
    WriteLe16(a, static_cast<int64_t>(A::ResidentHeaderSize + 2 * i), name[i]);
  WriteLe32(a, A::ValueLength, value.size());
  WriteLe16(a, A::ValueOffset, valueOffset);
  if (!value.empty()) std::memcpy(a.data() + valueOffset, value.data(), value.size());
  return a;
}

// A non-resident unnamed attribute; runs are the encoded mapping pairs (terminator added).
inline TBytes NonResident(uint32_t type, int64_t lowestVcn, const TBytes& runs, int64_t dataSize,
                          int64_t initialized, int64_t allocated) {
  namespace A = NtfsAttrLayout;
  const size_t length = Align8(A::NonResidentHeaderSize + runs.size() + 1);
  TBytes a(length, 0);
  WriteLe32(a, A::Type, type);
  WriteLe32(a, A::Length, length);
  a[A::NonResident] = 1;
  WriteLe64(a, A::LowestVcn, static_cast<uint64_t>(lowestVcn));
  WriteLe16(a, A::RunsOffset, A::NonResidentHeaderSize);
  WriteLe64(a, A::AllocatedSize, static_cast<uint64_t>(allocated));
  WriteLe64(a, A::DataSize, static_cast<uint64_t>(dataSize));
  WriteLe64(a, A::InitializedSize, static_cast<uint64_t>(initialized));
  if (!runs.empty()) std::memcpy(a.data() + A::NonResidentHeaderSize, runs.data(), runs.size());
  return a;
}

// One mapping pair: length and absolute cluster (delta from previousLcn), 4 bytes each.
inline TBytes RunPair(int64_t length, int64_t lcn, int64_t previousLcn = 0) {
  TBytes r(9, 0);
  r[0] = 0x44;
  WriteLe32(r, 1, static_cast<uint64_t>(length));
  WriteLe32(r, 5, static_cast<uint64_t>(lcn - previousLcn));
  return r;
}

// An attribute-list entry naming an unnamed attribute piece held by an MFT entry.
inline TBytes ListEntry(uint32_t type, int64_t startVcn, int64_t holder,
                        uint16_t length = 32) {
  namespace L = NtfsListLayout;
  TBytes e(32, 0);  // the length field may lie, for damaged lists
  WriteLe32(e, L::Type, type);
  WriteLe16(e, L::Length, length);
  e[L::NameLength] = 0;
  e[L::NameOffset] = L::MinSize;
  WriteLe64(e, L::StartVcn, static_cast<uint64_t>(startVcn));
  WriteLe64(e, L::Holder, static_cast<uint64_t>(holder) | (uint64_t{1} << 48));
  return e;
}

// Applies update-sequence protection to a record of whole 512-byte sectors whose array
// sits at arrayOffset: the tails move into the array, the tails get the sequence number.
inline void Protect(TBytes& record, int64_t arrayOffset, uint16_t sequence) {
  const int64_t count = static_cast<int64_t>(record.size()) / 512 + 1;
  WriteLe16(record, NtfsRecordLayout::UpdateArrayOffset, static_cast<uint64_t>(arrayOffset));
  WriteLe16(record, NtfsRecordLayout::UpdateArrayCount, static_cast<uint64_t>(count));
  WriteLe16(record, arrayOffset, sequence);
  for (int64_t i = 1; i < count; ++i) {
    const int64_t tail = 512 * i - 2;
    WriteLe16(record, arrayOffset + 2 * i, record[tail] | (record[tail + 1] << 8));
    WriteLe16(record, tail, sequence);
  }
}

// A protected, in-use MFT entry of `size` bytes holding the attributes; baseEntry is the
// base entry of an extension entry (0 for a base entry).
inline TBytes FileRecord(const std::vector<TBytes>& attributes, int64_t baseEntry = 0,
                         size_t size = 1024) {
  namespace R = NtfsRecordLayout;
  TBytes r(size, 0);
  std::memcpy(r.data() + R::Signature, "FILE", 4);
  WriteLe16(r, R::Sequence, 1);
  WriteLe16(r, R::LinkCount, 1);
  WriteLe16(r, R::FirstAttribute, 56);
  WriteLe16(r, R::Flags, NtfsRecordInUse);
  WriteLe32(r, R::AllocatedSize, size);
  if (baseEntry != 0)
    WriteLe64(r, R::BaseReference, static_cast<uint64_t>(baseEntry) | (uint64_t{1} << 48));
  size_t p = 56;
  for (const TBytes& a : attributes) {
    std::memcpy(r.data() + p, a.data(), a.size());
    p += a.size();
  }
  WriteLe32(r, static_cast<int64_t>(p), NtfsAttrEnd);
  WriteLe32(r, R::UsedSize, p + 8);
  Protect(r, 48, 0x0042);
  return r;
}

// One index entry naming a file (or the node's last entry, which holds no key).
inline TBytes IndexEntry(int64_t reference, const std::u16string& name, bool last = false) {
  namespace X = NtfsIndexLayout;
  if (last) {
    TBytes e(X::EntryHeaderSize, 0);
    WriteLe16(e, X::EntryLength, X::EntryHeaderSize);
    WriteLe16(e, X::EntryFlags, NtfsIndexEntryLast);
    return e;
  }
  const size_t key = X::KeyName + 2 * name.size();
  const size_t length = Align8(X::EntryHeaderSize + key);
  TBytes e(length, 0);
  WriteLe64(e, X::FileReference, static_cast<uint64_t>(reference) | (uint64_t{3} << 48));
  WriteLe16(e, X::EntryLength, length);
  WriteLe16(e, X::KeyLength, key);
  WriteLe64(e, X::Key, 5 | (uint64_t{5} << 48));  // parent directory: the root
  e[X::Key + X::KeyNameLength] = static_cast<uint8_t>(name.size());
  e[X::Key + X::KeyNameSpace] = 1;  // Win32 name space
  for (size_t i = 0; i < name.size(); ++i)
    WriteLe16(e, static_cast<int64_t>(X::Key + X::KeyName + 2 * i), name[i]);
  return e;
}

// An index node header (first entry right after it) followed by the entries.
inline TBytes IndexNode(const std::vector<TBytes>& entries) {
  namespace X = NtfsIndexLayout;
  TBytes node(X::NodeHeaderSize, 0);
  WriteLe32(node, X::FirstEntry, X::NodeHeaderSize);
  for (const TBytes& e : entries) node.insert(node.end(), e.begin(), e.end());
  WriteLe32(node, X::EntriesEnd, node.size());
  WriteLe32(node, 8, node.size());  // allocated size
  return node;
}

// The value of a file-name $INDEX_ROOT holding the entries itself.
inline TBytes IndexRootValue(const std::vector<TBytes>& entries, uint32_t blockSize = 4096) {
  namespace X = NtfsIndexLayout;
  TBytes value(X::RootNodeHeader, 0);
  WriteLe32(value, X::RootAttributeType, NtfsAttrFileName);
  WriteLe32(value, 4, 1);  // collation: file names
  WriteLe32(value, X::RootBlockSize, blockSize);
  value[12] = 1;
  const TBytes node = IndexNode(entries);
  value.insert(value.end(), node.begin(), node.end());
  return value;
}

// A protected "INDX" block of blockSize bytes holding the entries.
inline TBytes IndexBlock(const std::vector<TBytes>& entries, size_t blockSize = 4096) {
  TBytes block(blockSize, 0);
  std::memcpy(block.data(), "INDX", 4);
  const size_t first = 0x40;  // after the header and the update-sequence array
  size_t p = first;
  for (const TBytes& e : entries) {
    std::memcpy(block.data() + p, e.data(), e.size());
    p += e.size();
  }
  // The node header counts from itself.
  namespace X = NtfsIndexLayout;
  WriteLe32(block, X::BlockNodeHeader + X::FirstEntry, first - X::BlockNodeHeader);
  WriteLe32(block, X::BlockNodeHeader + X::EntriesEnd, p - X::BlockNodeHeader);
  WriteLe32(block, X::BlockNodeHeader + 8, blockSize - X::BlockNodeHeader);  // allocated
  Protect(block, 0x28, 0x0011);
  return block;
}

// A $LogFile restart page of pageSize bytes with the given restart-area fields.
inline TBytes RestartPage(uint64_t currentLsn, uint16_t clientInUseList, uint16_t flags,
                          uint32_t pageSize = 4096) {
  TBytes p(pageSize, 0);
  std::memcpy(p.data(), "RSTR", 4);
  WriteLe32(p, 16, pageSize);  // system page size
  WriteLe32(p, 20, 4096);      // log page size
  WriteLe16(p, 24, 0x30);      // restart area offset
  WriteLe16(p, 26, 1);         // minor version
  WriteLe16(p, 28, 1);         // major version
  const int64_t area = 0x30;
  WriteLe64(p, area + 0, currentLsn);
  WriteLe16(p, area + 8, 1);                // log clients
  WriteLe16(p, area + 10, 0xFFFF);          // free list
  WriteLe16(p, area + 12, clientInUseList);
  WriteLe16(p, area + 14, flags);
  WriteLe16(p, area + 20, 0xD0);            // restart area length
  WriteLe16(p, area + 22, 0x40);            // client array offset
  Protect(p, 0x1E, 0x0007);
  return p;
}

}  // namespace pelmor::ntfstest
