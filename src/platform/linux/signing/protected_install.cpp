// The file-mode rule of a protected install, shared by the caller check and the signer.
#include "platform/linux/signing/protected_install.h"

namespace quillfen::platform {

bool isProtectedInstall(const struct stat& executable) {
    return S_ISREG(executable.st_mode) && executable.st_uid == 0 &&
           (executable.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (executable.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

}  // namespace quillfen::platform
