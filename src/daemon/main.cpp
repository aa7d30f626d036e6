// Process entry of quillfen-helper: the daemon takes no arguments.
#include "base/constants.h"
#include "daemon/startup.h"

int main() {
    return quillfen::runDaemon(quillfen::kClientRequirementText, quillfen::kSocketPath);
}
