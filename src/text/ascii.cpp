/*
 * Lower-cases ASCII letters in the function's own copy of the text, which it then returns.
 */
#include "text/ascii.h"

namespace text {

std::string ToLower(std::string text) {
    for (char& c : text) {
        c = LowerAscii(c);
    }
    return text;
}

std::string LowerFirst(std::string text) {
    if (!text.empty()) {
        text[0] = LowerAscii(text[0]);
    }
    return text;
}

}  // namespace text
