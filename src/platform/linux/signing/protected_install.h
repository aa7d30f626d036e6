// The install a client must have for the daemon to serve it, which the signer refuses to
// sign over: signing writes a new inode and would drop the protection unseen.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quillfen::platform {

// True for an executable installed as a client must be: a regular file owned by root,
// writable by nobody else, set-group-ID with group execute (without it the kernel ignores
// the bit). Nobody but root, or a member of its group, can make such a file of that group.
bool isProtectedInstall(const struct stat& executable);

// What the file lacks of that install, as a list for a message ("propriétaire root, ..."); empty
// when it lacks nothing.
std::string protectedInstallLacks(const struct stat& executable);

}  // namespace quillfen::platform
