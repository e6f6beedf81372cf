#pragma once

#include <string>
#include <string_view>

namespace tarvo::cli {

// Text as a terminal may show it: control characters (C0, DEL and C1, which a file name may
// hold and which a terminal would act on) written as \n, \t or \xHH escapes; the rest as it is.
std::string printable(std::string_view text);

}  // namespace tarvo::cli
