// Windows services talk to the Service Control Manager through an API of
// their own, which this console program does not use; the notify protocol
// has no counterpart there. Nothing is ever sent, whatever the environment
// holds.
#include "platform/service_manager.h"

namespace platform {

ServiceManager ServiceManager::OfThisProcess() { return ServiceManager(); }

base::Status ServiceManager::Notify(std::string_view) const { return base::OkStatus(); }

}  // namespace platform
