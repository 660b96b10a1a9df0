// SPDX-License-Identifier: MIT
// The calling thread's last error: what the latest abx_ operation of this
// thread ended with, for abx_LastError and abx_LastErrorMessage.
#pragma once

#include "ambrix_im.h"

namespace IceUtil {
class Exception;
}

namespace ambrix::errors {

// Records `code` for this thread. The message is the code's fixed text,
// followed by `detail` in parentheses when one is given; `detail` must be
// a fixed text (with sizes at most) or a middleware type name, never a
// caller's argument, a secret or the service's free text. Never throws.
void set(abx_Error code, const char* detail = nullptr) noexcept;

// The code an exception of the middleware stands for, with its type name
// as the detail, or what happened where the library can tell (the service
// busy with password checks, an answer over Ice.MessageSizeMax).
void setFrom(const IceUtil::Exception& error) noexcept;
// Inside a catch block: the code of the exception being handled (the
// middleware's, a refused conversion, the process's exit, or anything else
// as ABX_INTERNAL).
void setFromCurrentException() noexcept;
// The failure of the set-up's reading of its configuration and creating of
// its communicator: ABX_NOT_CONFIGURED with the exception's type name,
// unless the process ran out of file descriptors, which passes once they are
// freed (recorded as setFrom records it).
void setFromSetUp(const IceUtil::Exception& error) noexcept;

// The detail of ABX_NOT_CONFIGURED once the process has begun to exit, and
// the text a call throws when it meets the exit before going out.
extern const char* const PROCESS_EXITING;

// The calling thread's code and message as they stand, to be given to other
// threads (the failure of a set-up they waited for).
struct Outcome {
    abx_Error code;
    char message[192];
};
Outcome current() noexcept;
void set(const Outcome& outcome) noexcept;

// Whether a conversion of this thread passed a text on unconverted since the
// latest clearConversion.
void noteConversionFailure() noexcept;
void clearConversion() noexcept;
bool conversionFailed() noexcept;

}  // namespace ambrix::errors
