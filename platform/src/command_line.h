#pragma once

#include <string>
#include <vector>

namespace px {

// Splits a command line as Windows programs split theirs: the program name
// runs to the next space, or to the closing quote when it starts with one;
// after it, spaces separate arguments outside quotes, 2n backslashes before
// a quote give n backslashes and the quote opens or closes quoting, 2n+1 give
// n backslashes and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line);

}  // namespace px
