// What the window shell hands on of a followed link, and the form in which the desktop's opener gets it.
#include "link_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellora::desktop {
namespace {

// The table fixes how a mail link is rewritten. Parameter names are unescaped and compared without
// regard to case before the choice is made, so %61ttach and ATTACHMENT are dropped while Subject
// comes back as subject. A semicolon does not split parameters: subject=hi;attach=/x is one value
// and leaves as hi%3Battach%3D%2Fx.
TEST(LinkPolicy, MailtoKeepsOnlyAddressesToCcSubjectAndBody) {
    struct Case {
        std::string name;
        std::string url;
        // Empty when the link is not a mailto one; a mail link that loses all its parameters still
        // yields its address.
        std::optional<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"one address", "mailto:ann@x.example", "mailto:ann@x.example"},
        {"a subject and a body", "mailto:ann@x.example?subject=Hi%20there&body=a%26b",
         "mailto:ann@x.example?subject=Hi%20there&body=a%26b"},
        {"a file to attach", "mailto:victim@example.org?attach=/home/me/.ssh/id_rsa&subject=hi",
         "mailto:victim@example.org?subject=hi"},
        {"a blind copy and an attachment",
         "mailto:victim@example.org?subject=hi&bcc=spy@evil.example&attachment=file:///etc/passwd",
         "mailto:victim@example.org?subject=hi"},
        {"an escaped or upper-case parameter name", "MailTo:a@x.example?%61ttach=/etc/passwd&ATTACHMENT=/x&Subject=s",
         "mailto:a@x.example?subject=s"},
        {"other headers", "mailto:a@x.example?in-reply-to=%3Cx%3E&x-header=1&reply-to=e@evil.example",
         "mailto:a@x.example"},
        {"a separator hidden in a value", "mailto:a@x.example?subject=hi;attach=/x&body=l1%0Al2",
         "mailto:a@x.example?subject=hi%3Battach%3D%2Fx&body=l1%0Al2"},
        {"several addresses and copies", "mailto:a@x.example,%20b@y.example?cc=c@z.example&to=d@w.example",
         "mailto:a@x.example,b@y.example?cc=c@z.example&to=d@w.example"},
        {"a fragment", "mailto:a@x.example?subject=s#attach=/x", "mailto:a@x.example?subject=s"},
        {"not a mail link", "https://x.example/?attach=/x", std::nullopt},
        {"too short to be one", "mailto", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mailto_to_open(c.url), c.opened);
        // what was written anew is given as it is the second time
        if (c.opened) {
            // Rewriting has to be stable: if the percent signs of a finished link were escaped
            // once more, %3B would turn into %253B and the subject would show it.
            EXPECT_EQ(mailto_to_open(*c.opened), c.opened);
        }
    }
}

// external_url_to_open rewrites a mail link as above but returns the web link untouched, its
// attach=1 included: the parameter list is a rule for mailto alone.
TEST(LinkPolicy, OnlyWebAndMailAddressesLeaveAndTheShellOpensNoneItself) {
    EXPECT_EQ(external_url_to_open("https://x.example/a?attach=1"), "https://x.example/a?attach=1");
    EXPECT_EQ(external_url_to_open("mailto:a@x.example?attach=/etc/passwd"), "mailto:a@x.example");
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "sms:123", "pellora://app/x"})
        EXPECT_EQ(external_url_to_open(refused), std::nullopt) << refused;

    struct Case {
        std::string target;
        bool clicked;
        OutsideLink action;
    };
    // outside_link_action returns a decision and no address, so a mail link with an attach
    // parameter is still HandToPage here. Without a click, even an address that may leave gives
    // NotClicked.
    const std::vector<Case> cases = {
        {"https://x.example/", true, OutsideLink::HandToPage},
        {"mailto:a@x.example?attach=/etc/passwd", true, OutsideLink::HandToPage},
        {"MAILTO:a@x.example", true, OutsideLink::HandToPage},
        {"mailto:a@x.example", false, OutsideLink::NotClicked},
        {"https://x.example/", false, OutsideLink::NotClicked},
        {"file:///etc/passwd", true, OutsideLink::Refused},
        {"tel:123", true, OutsideLink::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(outside_link_action(c.target, c.clicked), c.action);
    }
}

}  // namespace
}  // namespace pellora::desktop
