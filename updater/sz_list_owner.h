// The tool uses the library's string-list owner.
#pragma once

#include "internal/sz_list_owner.h"

namespace updt {
using kelo::SzListOwner;
}  // namespace updt
