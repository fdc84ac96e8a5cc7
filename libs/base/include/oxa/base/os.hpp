// Small operating-system helpers shared by the libraries.
#pragma once

#include <string>

namespace oxa::base {

// The platform's description of an OS error number, as every error message
// of the module shows it: "<description> (os error N)".
std::string os_error_text(int os_errno);

}  // namespace oxa::base
