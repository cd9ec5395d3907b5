#pragma once
// Telling a process again later: its id plus an identity taken from its
// start. Compared only for equality.
//
// Identity format: the 64-bit FNV-1a hash (offset basis 0xcbf29ce484222325,
// prime 0x100000001b3) of the bytes
//     <boot id> ":" <start time>
// where <boot id> is the content of /proc/sys/kernel/random/boot_id without
// its final line feed and <start time> is field 22 of /proc/<pid>/stat (clock
// ticks since boot) in decimal; a hash of 0 is written as 1. The boot id
// keeps a process of an earlier boot with the same id and start time apart.
// 0 means "could not be read": such a process is never taken as ended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

uint64_t identity_from(std::string_view boot_id, uint64_t start_ticks);

struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t birth = 0;  // 0 when it could not be read
};

ProcessIdentity own_process_identity();
// The identity of another running process; 0 when it cannot be read.
uint64_t identity_of(uint32_t pid);

// What /proc/<pid>/stat says, parsed after the last ')' (the command name may
// hold anything, parentheses included).
struct ProcStat {
  char state = '?';
  uint64_t start_ticks = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// True when process `pid` has ended: /proc/<pid> is gone or it is a zombie.
// Any other read failure counts as still running.
bool process_ended(uint32_t pid);

// True when the process that had `identity` has certainly ended: /proc/<pid>
// is gone, the id now belongs to a process with another identity, or the
// process is a zombie. False for identity 0 and for any other read failure.
bool session_process_ended(uint32_t pid, uint64_t identity);

}  // namespace brindle
