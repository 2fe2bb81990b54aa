// The tool uses the library's string-list owner.
#pragma once

#include "internal/text/sz_list_owner.h"

namespace updt {
using kelo::SzListOwner;
}  // namespace updt
