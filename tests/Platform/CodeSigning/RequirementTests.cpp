/*
 * Checks the requirement language in two steps: which texts parse, and which identities a parsed
 * requirement accepts. The three requirement texts at the top serve both steps, so each is shown
 * to be valid before it is judged against sample identities. Parsing gives an optional result, and
 * a text outside the grammar leaves it empty. The last test pins down how "and" and "or" combine
 * without parentheses.
 */
#include "Platform/CodeSigning/Requirement.h"

#include <gtest/gtest.h>

#include <string>

namespace CodeSigning {
namespace {

// The requirement texts the programs of the system use.
const std::string moduleRequirement =
    R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and identifier "com.orvane.vornex.app")";
// The parentheses around the alternatives are essential. As "and" binds tighter than "or", without
// them the second and third identifiers would be accepted whatever their team or anchor.
const std::string serviceRequirement =
    R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and )"
    R"((identifier "com.orvane.vornex.app.xpcservice.installer" or identifier "com.orvane.vornex.app" or )"
    R"(identifier "com.orvane.vornex.app.fsmodule.vornex"))";
// Names the identifier first and the anchor last, the reverse of the texts above, so the clauses
// are also exercised in another order.
const std::string authorisedClients =
    R"(identifier "com.orvane.vornex.app.xpcservice.installer" and certificate leaf[subject.OU] = "4RWN7XQ2PL" and anchor apple generic)";

// The whole text must be used up: a leftover parenthesis, a second clause without an operator or a
// dangling "and" makes it invalid. Nesting is limited as well, with 3 levels accepted and 100
// refused, although the parentheses balance.
TEST(RequirementTests, ParsesTheGrammarAndRejectsEverythingElse) {
    const struct {
        std::string text;
        bool parses;
    } cases[] = {
        {moduleRequirement, true},
        {serviceRequirement, true},
        {authorisedClients, true},
        {"anchor apple generic", true},
        {R"(identifier "x")", true},
        {R"(((identifier "x")))", true},
        {R"(identifier "a" or identifier "b" and anchor apple generic)", true},
        {"", false},
        {"   ", false},
        {"anchor apple", false},
        {"anchor apple generic and", false},
        {"and anchor apple generic", false},
        {R"(identifier x)", false},
        {R"(identifier "x)", false},
        {R"(identifier = "x")", false},
        {R"(certificate leaf[subject.CN] = "4RWN7XQ2PL")", false},
        {R"(certificate leaf[subject.OU] "4RWN7XQ2PL")", false},
        {R"((identifier "x")", false},
        {R"(identifier "x"))", false},
        {R"(identifier "x" identifier "y")", false},
        {R"(not identifier "x")", false},
        {R"(identifier "x" & anchor apple generic)", false},
        {"true", false},
        {std::string(100, '(') + R"(identifier "x")" + std::string(100, ')'), false},  // too deep
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Requirement::parse(c.text).has_value(), c.parses) << c.text;
    }
}

TEST(RequirementTests, EvaluatesClausesAgainstTheIdentity) {
    const Identity installer{"4RWN7XQ2PL", "com.orvane.vornex.app.xpcservice.installer", true};
    const Identity module{"4RWN7XQ2PL", "com.orvane.vornex.app.fsmodule.vornex", true};
    const Identity application{"4RWN7XQ2PL", "com.orvane.vornex.app", true};
    // This and the next two identities each differ from an accepted one in a single field: the
    // anchor, the team or the identifier. A refusal can thus be traced to that field.
    const Identity unanchored{"4RWN7XQ2PL", "com.orvane.vornex.app", false};
    const Identity otherTeam{"AAAAAAAAAA", "com.orvane.vornex.app", true};
    const Identity otherProgram{"4RWN7XQ2PL", "com.orvane.vornex.app.launchservice.broker", true};
    // The anchor is set to true on purpose, so that the refusal has to come from the empty team
    // and identifier.
    const Identity unsigned_{"", "", true};

    const struct {
        const std::string& requirement;
        const Identity& identity;
        bool satisfied;
    } cases[] = {
        {serviceRequirement, installer, true},
        {serviceRequirement, module, true},
        {serviceRequirement, application, true},
        {serviceRequirement, unanchored, false},
        {serviceRequirement, otherTeam, false},
        {serviceRequirement, otherProgram, false},
        {serviceRequirement, unsigned_, false},
        {moduleRequirement, application, true},
        {moduleRequirement, module, false},
        {authorisedClients, installer, true},
        {authorisedClients, application, false},
    };
    for (const auto& c : cases) {
        auto requirement = Requirement::parse(c.requirement);
        // Stops before the next line would dereference an empty result.
        ASSERT_TRUE(requirement);
        EXPECT_EQ(requirement->isSatisfied(c.identity), c.satisfied)
            << c.requirement << " / " << c.identity.signingIdentifier;
    }
}

TEST(RequirementTests, AndBindsTighterThanOr) {
    // a or (b and anchor): an unanchored "a" passes, an unanchored "b" does not.
    auto requirement = Requirement::parse(R"(identifier "a" or identifier "b" and anchor apple generic)");
    ASSERT_TRUE(requirement);
    // Under the other grouping, (a or b) and anchor, this identity would be refused, so this line
    // is the one that tells the two readings apart. The team "T" plays no part, as the text has no
    // certificate clause.
    EXPECT_TRUE(requirement->isSatisfied({"T", "a", false}));
    EXPECT_FALSE(requirement->isSatisfied({"T", "b", false}));
    EXPECT_TRUE(requirement->isSatisfied({"T", "b", true}));
}

}  // namespace
}  // namespace CodeSigning
