// base::EscapeControls, which base/text.hpp holds with the other text rules;
// this header names it for the files that include it by its old name.
#ifndef BASE_ESCAPE_HPP_
#define BASE_ESCAPE_HPP_

#include "base/text.hpp"

#endif  // BASE_ESCAPE_HPP_
