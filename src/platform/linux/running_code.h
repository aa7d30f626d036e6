// The code a process runs besides its main executable: which of the executable mappings
// listed in /proc/<pid>/maps a verified caller may have.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/proc_files.h"
#include "platform/security.h"

namespace quillfen::platform {

// True for an executable mapping with no file behind it: code written at run time or
// injected. The kernel's own code pages ([vdso], [vsyscall], [uprobes]) are not.
bool isAnonymousCode(const Mapping& mapping);

// True for a /proc/<pid>/pagemap entry of a page that is not the file's or the kernel's own:
// a private copy, present or swapped out (a file's own page is never swapped, only dropped).
// A page not yet touched is the file's.
bool isPrivateCopyEntry(std::uint64_t entry);

// How the pages are judged: by the kernel's PAGEMAP_SCAN on the pagemap file (Linux 6.7 and
// later), which walks the range itself and reports only a private copy, falling back to the
// entries where the kernel lacks it; or by the entries alone, which keeps that path in the
// tests.
enum class PagesSource { kernelScan, entries };

// Judges every page of `mapping` by pagemapFd (the process's pagemap, or a file laid out like
// one): kStatusSuccess, kStatusStaticCodeNotFound at the first private copy, kStatusNoSuchCode
// when the pages cannot be read, kStatusTooBig once the deadline has passed.
OSStatus checkMappedPages(int pagemapFd, const Mapping& mapping,
                          std::chrono::steady_clock::time_point deadline,
                          PagesSource source = PagesSource::kernelScan);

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
// while they were judged. Signed libraries are verified through the caches, and system-file
// verdicts are kept for the next check.
// Each kind of judgement, and the mapping or file that is refused, is recorded in steps
// when given.
OSStatus checkRunningCode(int procDirFd, const struct stat& executable, const X509* leaf,
                          X509_STORE* anchors, std::chrono::steady_clock::time_point deadline,
                          VerificationCaches* caches, CheckSteps* steps = nullptr);

}  // namespace quillfen::platform
