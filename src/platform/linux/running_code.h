// The code a process runs besides its main executable: the executable mappings listed in
// /proc/<pid>/maps, and which of them a verified caller may have.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"

namespace quillfen::platform {

// A process may have up to vm.max_map_count (65530 by default) mappings, each with a path
// of up to PATH_MAX: more than this is not a client of ours, and is refused.
inline constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMapsLineLength = 8192;

// One line of /proc/<pid>/maps.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool executable = false;
    dev_t device = 0;  // of the file's superblock; 0 without a file
    ino_t inode = 0;   // 0 without a file
    // As the kernel shows it: empty for an unnamed anonymous mapping, "[heap]" or "[vdso]"
    // for named ones, the file's path (possibly with " (deleted)") otherwise. Never trusted
    // to name the file: the file is opened through /proc/<pid>/map_files.
    std::string path;
};

// One line, without its line feed; nothing when any field is malformed.
std::optional<Mapping> parseMapsLine(std::string_view line);

// True for an executable mapping with no file behind it: code written at run time or
// injected. The kernel's own code pages ([vdso], [vsyscall], [uprobes]) are not.
bool isAnonymousCode(const Mapping& mapping);

// The executable mappings of the process behind an open /proc/<pid> directory, read once and
// bounded; nothing when the file cannot be read, is too long or has a line that does not parse.
// Reading stops at the first executable mapping beyond `limit`: more than `limit` come back
// only when there are too many.
std::optional<std::vector<Mapping>> readExecutableMappings(
    int procDirFd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// True for a /proc/<pid>/pagemap entry of a page that is not the file's or the kernel's own:
// a private copy, present or swapped out (a file's own page is never swapped, only dropped).
// A page not yet touched is the file's.
bool isPrivateCopyEntry(std::uint64_t entry);

// Judges the pagemap entries of every page of `mapping`, read from pagemapFd (the process's
// pagemap, or a file laid out like one): kStatusSuccess, kStatusStaticCodeNotFound at the first
// private copy, kStatusNoSuchCode when the entries cannot be read, kStatusTooBig once the
// deadline has passed.
OSStatus checkMappedPages(int pagemapFd, const Mapping& mapping,
                          std::chrono::steady_clock::time_point deadline);

// True when the file behind fd lies on a local file system whose bytes the kernel itself
// serves, so that what is hashed is what is mapped (not FUSE, not a network file system).
bool isKernelServedFileSystem(int fd);

// True when `file` (stat of the mapped file) is a system file: owned by root and writable by
// nobody else, found at `path` through directories of which the same holds, up to "/". A file
// that has been unlinked (the kernel then shows its path with " (deleted)") is judged by the
// directory it was in: only root could have put it there, or changed it since.
bool isSystemFile(const std::string& path, const struct stat& file);

// Judges every executable mapping of the process behind procDirFd: the main executable
// (`executable`, its stat), system files, and files signed by the team of `leaf` (the leaf of
// the main executable's verified chain) against `anchors`; and every page of them. Cheap
// refusals come first, signatures last. kStatusSuccess, or the first refusal: kStatusTooBig
// (more than kMaxExecutableMappings, or the deadline passed), kStatusStaticCodeNotFound (code
// with no file behind it, or a changed page), kStatusSignatureNotVerifiable,
// kStatusUnsignedNestedCode, or kStatusNoSuchCode when the mappings cannot be read or changed
// while they were judged.
OSStatus checkRunningCode(int procDirFd, const struct stat& executable, const X509* leaf,
                          X509_STORE* anchors, std::chrono::steady_clock::time_point deadline);

}  // namespace quillfen::platform
