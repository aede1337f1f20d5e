// CPatterns' copy assignment: a self-assignment keeps everything, any other replaces the
// records wholesale, and both assignment and destruction reach a derived class.

#include "usb/patterns.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

using TqUsb::CPatterns;
using TqUsb::Pattern;

CPatterns Make(std::initializer_list<Pattern> records) {
    CPatterns patterns;
    for (const Pattern& record : records) patterns.Add(record);
    return patterns;
}

TEST(PatternsTest, AssignmentReplacesTheRecords) {
    const Pattern a{"a", 1, 2, "x"};
    const Pattern b{"b", -1, 0, ""};
    const Pattern c{"a", 1, 3, "x"};  // differs from a only in the second integer
    const struct {
        const char* name;
        CPatterns target;
        CPatterns source;
        std::set<Pattern> expected;
    } cases[] = {
        {"into empty", Make({}), Make({a, c}), {a, c}},
        {"over others", Make({a, b}), Make({c}), {c}},
        {"from empty", Make({a, b}), Make({}), {}},
        {"overlapping", Make({a, b}), Make({a, c}), {a, c}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CPatterns target = row.target;
        target = row.source;
        EXPECT_EQ(target.Records(), row.expected);
        EXPECT_EQ(row.source.Records(), row.expected);  // the source is left as it was
    }
}

TEST(PatternsTest, SelfAssignmentKeepsEverything) {
    CPatterns patterns = Make({{"a", 1, 2, "x"}, {"b", 3, 4, "y"}});
    const std::set<Pattern> before = patterns.Records();
    CPatterns& same = patterns;
    patterns = same;
    EXPECT_EQ(patterns.Records(), before);
}

class CountingPatterns : public CPatterns {
  public:
    explicit CountingPatterns(int* destroyedCount) : destroyed(destroyedCount) {}
    ~CountingPatterns() override { ++*destroyed; }
    CountingPatterns& operator=(const CPatterns& other) override {
        ++assignments;
        CPatterns::operator=(other);
        return *this;
    }
    int assignments = 0;

  private:
    int* destroyed;
    std::string padding = std::string(64, 'p');  // a derived part that must be freed too
};

TEST(PatternsTest, AssignmentAndDestructionReachADerivedClass) {
    int destroyed = 0;
    {
        std::unique_ptr<CPatterns> owner = std::make_unique<CountingPatterns>(&destroyed);
        auto* derived = static_cast<CountingPatterns*>(owner.get());
        *owner = Make({{"k", 0, 0, "v"}});
        EXPECT_EQ(derived->assignments, 1);
        EXPECT_EQ(owner->Records().size(), 1u);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
