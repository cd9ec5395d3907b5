#pragma once
// The file layer's identity as the engine records it.
#include "engine/store/journal_record.h"
#include "platform/file_ops.h"

namespace brindle {

inline FileIdentity to_file_identity(const FsIdentity& id) { return FileIdentity{id.volume_serial, id.file_index}; }

inline bool same_identity(const FsIdentity& a, const FileIdentity& b) {
  return a.volume_serial == b.volume_serial && a.file_index == b.file_index;
}

}  // namespace brindle
