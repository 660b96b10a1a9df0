// SPDX-License-Identifier: MIT
#include "systemd_notify.h"

#ifdef AMBRIX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ambrix::server {

void notifySystemd(const std::string& state) {
#ifdef AMBRIX_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

}  // namespace ambrix::server
