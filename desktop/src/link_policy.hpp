// What leaves the program when a link is followed: which navigations the window shell hands to the page,
// and the form in which an address reaches the desktop's browser or mail program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellora::desktop {

// A mailto: address, in any letter case.
bool is_mailto_url(std::string_view url);

// A mailto: link with only what a mail program may be given: its addresses and the to, cc, subject and
// body parameters, each written anew (so no separator a mail program might read otherwise survives in a
// value). Every other parameter (attach, attachment, bcc, in-reply-to...) is dropped, as is a fragment.
// Nothing for a text that is not a mailto: link.
std::optional<std::string> mailto_to_open(std::string_view url);

// The address the desktop's opener is given for `url`: a web address as it is, a mailto: link as
// `mailto_to_open` writes it; nothing for any other address.
std::optional<std::string> external_url_to_open(std::string_view url);

// What the window shell does with a navigation to an address outside the app that the page did not make
// itself: a web or mailto: link the user clicked goes to the page ("link_open"), which tells where it
// goes, asks where it must and opens it through `cmd_open_external_url`; the shell never opens one itself.
enum class OutsideLink { HandToPage, NotClicked, Refused };
OutsideLink outside_link_action(std::string_view target, bool clicked);

}  // namespace pellora::desktop
