// The process-wide connection to the identity service.
#pragma once

#include <IdentityManager.h>

#include <string>

namespace ambrix {

using IdentityManagerPrx = ::com::kelvane::is::ambrix::IdentityManagerPrx;

// The authenticated proxy, set up on first use (configuration, communicator,
// checked cast, authentication). A null proxy means the service is not
// available; the reason has been reported on stderr or in the error log.
// Once connected this is a handle copy and nothing more. Never throws.
IdentityManagerPrx getIMPrx() noexcept;

// The identifier the service issued at the latest authentication; sent
// first in every call that takes one. Stable while a proxy exists.
const std::string& currentClientID() noexcept;

}  // namespace ambrix
