// The runner's uninstall scenario: the product installed on a simulated
// machine, then removed by the uninstaller as a person runs it.
#pragma once

namespace simulate {

// Prints what happens; 0 when the verifier found nothing.
int RunUninstallScenario();

}  // namespace simulate
