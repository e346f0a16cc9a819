#pragma once

// Whether this process's uid tells its account apart from every other. The
// agent's gate, the command line's check of the agent's socket and the check
// of the program's own files all compare an owner's uid with the process's.
// In a user namespace without a uid map every account outside it, this one
// among them, shows as the kernel's overflow uid, so those comparisons would
// let any other account through; there they refuse instead.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tormel::account {

inline constexpr std::string_view kIndistinct =
    "cannot tell this account from others here (user namespace without a uid map)";

// The judgement over what reading /proc/sys/kernel/overflowuid and
// /proc/self/uid_map gave. Self must be neither the overflow uid (65534,
// the kernel's default, when that file is missing) nor outside every range
// of a map that exists; an empty map is a namespace nobody mapped. A
// missing map means a kernel without user namespaces, where every uid is
// its own. Any other failure to read either file, or contents other than
// the kernel writes, fail with "cannot tell this account from others here:
// REASON": without them there is no telling.
Status judgeSelf(uid_t self, const Result<std::string>& overflowUid,
                 const Result<std::string>& uidMap);

// judgeSelf over the two files as they are now.
Status checkDistinct(uid_t self);

}  // namespace tormel::account
