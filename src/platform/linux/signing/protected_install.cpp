// The file-mode rule of a protected install, shared by the caller check and the signer.
#include "platform/linux/signing/protected_install.h"

namespace quillfen::platform {

bool isProtectedInstall(const struct stat& executable) {
    return S_ISREG(executable.st_mode) && executable.st_uid == 0 &&
           (executable.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (executable.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

std::string protectedInstallLacks(const struct stat& executable) {
    std::string missing;
    const auto lack = [&missing](const char* part) {
        missing += (missing.empty() ? "" : ", ") + std::string(part);
    };
    if (!S_ISREG(executable.st_mode)) {
        lack("fichier ordinaire");
    }
    if (executable.st_uid != 0) {
        lack("propriétaire root");
    }
    if ((executable.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        lack("mode sans écriture pour le groupe ni les autres");
    }
    if ((executable.st_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP)) {
        lack("set-group-ID avec exécution pour le groupe (chmod 02755)");
    }
    return missing;
}

}  // namespace quillfen::platform
