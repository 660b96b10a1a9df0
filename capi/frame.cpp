#include "frame.h"

namespace ambrix::frame {

void fail(const Policy& policy, const std::string& detail) noexcept {
    switch (policy.kind) {
    case Policy::Kind::Silent:
        return;
    case Policy::Kind::Reported:
        std::fprintf(stderr, "%s\n", detail.c_str());
        [[fallthrough]];
    case Policy::Kind::Logged:
        appendErrorLog(policy.message, detail);
        return;
    }
}

}  // namespace ambrix::frame
