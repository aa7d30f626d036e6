// The status values of the code-signing calls, as the target platform has them: the one
// shape of failure that the seam and the signing code return.
#pragma once

#include <cstdint>

namespace quillfen::platform {

using OSStatus = std::int32_t;

// Status values as the target platform documents them, so logs read the same there.
inline constexpr OSStatus kStatusSuccess = 0;
inline constexpr OSStatus kStatusRequirementFailed = -67050;       // errSecCSReqFailed
inline constexpr OSStatus kStatusRequirementUnsupported = -67051;  // errSecCSReqUnsupported
inline constexpr OSStatus kStatusRequirementInvalid = -67052;      // errSecCSReqInvalid
inline constexpr OSStatus kStatusSignatureFailed = -67061;         // errSecCSSignatureFailed
inline constexpr OSStatus kStatusUnsigned = -67062;                // errSecCSUnsigned
inline constexpr OSStatus kStatusGuestInvalid = -67063;            // errSecCSGuestInvalid: traced
inline constexpr OSStatus kStatusNoSuchCode = -67065;              // errSecCSNoSuchCode
// The running-code check: the executable or a library on a file system whose bytes the kernel
// does not serve (FUSE, network), executable memory with no file behind it, and a mapped file
// that is neither the executable, a system file nor signed by the executable's team.
inline constexpr OSStatus kStatusSignatureNotVerifiable = -67060;  // errSecCSSignatureNotVerifiable
inline constexpr OSStatus kStatusStaticCodeNotFound = -67068;      // errSecCSStaticCodeNotFound
inline constexpr OSStatus kStatusUnsignedNestedCode = -67022;      // errSecCSUnsignedNestedCode
// A thread under a seccomp filter, which may hand its system calls, and its descriptors, to
// another process; and a caller with more code or descriptors than the check judges, or that
// takes too long.
inline constexpr OSStatus kStatusNotSupported = -67037;  // errSecCSNotSupported
inline constexpr OSStatus kStatusTooBig = -67004;        // errSecCSTooBig
// A caller that its own user could have reached into since its exec: not run as a protected
// install (set-group-ID to a group of its own), the stand-in for a hardened runtime.
inline constexpr OSStatus kStatusInvalidRuntimeVersion = -66993;  // errSecCSInvalidRuntimeVersion
// The daemon itself out of descriptors (EMFILE, ENFILE) during a check: says nothing of the
// caller, and the check is run once more with nothing kept. Also every failure of the signer
// (quillfen-codesign and the tests): its I/O, OpenSSL, or an identity it cannot sign with.
inline constexpr OSStatus kStatusInternalError = -67048;  // errSecCSInternalError

}  // namespace quillfen::platform
