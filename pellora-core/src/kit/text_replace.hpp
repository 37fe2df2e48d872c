// Replacing many forms in a text at once, as failure texts need for masking the secrets they may echo.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pellora::core::text {

// One text to find and what stands in its place.
struct Replacement {
    std::string_view what;
    std::string_view with;
};

// The text with every occurrence of each `what` replaced, in one pass from the left: where occurrences
// overlap (of one form, or of two forms that share a piece) the whole stretch they cover goes, replaced
// by the `with` of the form found first (the longer one when two start at the same place), so that no
// piece of any form is left. Replacements are not searched again; empty forms are skipped. Linear in the
// text for a given set of forms: this is how secrets are masked in failure texts, which may be large.
std::string replace_all(std::string_view text, std::span<const Replacement> forms);

}  // namespace pellora::core::text
