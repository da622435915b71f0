/*
 * Tests ChainBudget::fit, which shrinks a chain of (id, path) ancestors in place until the path
 * text fits a byte budget. Older paths are cut first. A cut path keeps its file name after the cut
 * mark, and a head of its folders where room remains, and no cut splits a UTF-8 character. The
 * newest paths stay whole while room is left, and every ancestor keeps its id and its place.
 */
#include "qnova/prov/ChainBudget.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/Utf8.h"

using qnova_prov::ChainBudget;

namespace {

const std::string MARK(qnova_lib::CUT_MARK);

// Ids start at 100 and rise with position, so comparing whole chains also checks that no ancestor
// is dropped or reordered.
ChainBudget::Chain chainOf(const std::vector<std::string>& texts) {
    ChainBudget::Chain chain;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        chain.emplace_back(static_cast<std::uint32_t>(100 + i), texts[i]);
    }
    return chain;
}

std::size_t textBytes(const ChainBudget::Chain& chain) {
    std::size_t bytes = 0;
    for (const auto& ancestor : chain) {
        bytes += ancestor.second.size();
    }
    return bytes;
}

}  // namespace

TEST(ChainBudgetTest, CutsOlderPathsFirstKeepingFileNamesAndWholeCharacters) {
    const std::string longName(40, 'n');
    // In the file-name case this doubled name gets the same share that kept 11 Latin bytes, but
    // only three whole 3-byte characters fit, so 9 bytes stay.
    const std::string kana = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB";  // four 3-byte characters
    const std::string wide = "/\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5/x";  // a 12-byte folder
    struct Case {
        const char* name;
        std::size_t budget;
        std::vector<std::string> before;  // oldest first
        std::vector<std::string> after;
    };
    // In the three-path case, three 25-byte paths meet a budget of 48. The newest stays whole, the
    // middle one keeps the head "/op" beside its name, and the oldest is left with the mark and
    // its name.
    const Case cases[] = {
        {"within the budget: untouched", 64, {"/sbin/init", "/usr/bin/bash"}, {"/sbin/init", "/usr/bin/bash"}},
        {"exactly the budget: untouched", 8, {"/a/b", "/c/d"}, {"/a/b", "/c/d"}},
        {"the newest whole, the next its head and name, the oldest its name",
         48,
         {"/opt/one/two/three/oldest", "/opt/one/two/three/middle", "/opt/one/two/three/newest"},
         {MARK + "/oldest", "/op" + MARK + "/middle", "/opt/one/two/three/newest"}},
        {"a newest path larger than the budget alone is cut; a short older one stays whole",
         40,
         {"/a/b", "/" + std::string(90, 'f') + "/newest"},
         {"/a/b", "/" + std::string(25, 'f') + MARK + "/newest"}},
        {"a folder cut never splits a character", 9, {wide, "/n"}, {"/" + MARK + "/x", "/n"}},
        {"a file name past its share keeps its head", 20, {"/d/" + longName, "/n"},
         {MARK + "/" + longName.substr(0, 11) + MARK, "/n"}},
        {"a file name cut never splits a character", 20, {"/d/" + kana + kana, "/n"},
         {MARK + "/" + kana.substr(0, 9) + MARK, "/n"}},
        {"a bare name keeps its head", 20, {std::string(100, 'x'), "/n"}, {std::string(15, 'x') + MARK, "/n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainBudget::Chain chain = chainOf(c.before);
        ChainBudget::fit(chain, c.budget);
        EXPECT_EQ(chain, chainOf(c.after));
        EXPECT_LE(textBytes(chain), c.budget);
        for (const auto& ancestor : chain) {
            EXPECT_TRUE(qnova_lib::Utf8::isValid(ancestor.second)) << ancestor.second;
        }
    }
}

// The deep line of shells the budget is for: 128 ancestors, each the same
// 3.9 KB path of a copied shell.
TEST(ChainBudgetTest, ADeepLineOfLongPathsKeepsItsNewestWholeAndEveryFileName) {
    std::string folder = "/tmp";
    // Appends 100-byte segments to "/tmp" until it reaches 3904 bytes, then cuts back to 3890, so
    // the shell path is 3895 bytes.
    while (folder.size() < 3890) {
        folder += "/" + std::string(99, 'd');
    }
    folder.resize(3890);
    const std::string shell = folder + "/dash";
    ChainBudget::Chain chain = chainOf(std::vector<std::string>(128, shell));
    ChainBudget::fit(chain);

    EXPECT_LE(textBytes(chain), ChainBudget::BYTES);
    std::size_t whole = 0;
    while (whole < chain.size() && chain[chain.size() - 1 - whole].second == shell) {
        ++whole;
    }
    // As many of the newest as fit beside every older one's "…/dash".
    EXPECT_EQ(whole, (ChainBudget::BYTES - 128 * (MARK.size() + 5)) / (shell.size() - MARK.size() - 5));
    for (std::size_t i = 0; i + whole < chain.size(); ++i) {
        SCOPED_TRACE("ancestor " + std::to_string(i));
        const std::string& text = chain[i].second;
        ASSERT_GE(text.size(), MARK.size() + 5);
        EXPECT_EQ(text.substr(text.size() - MARK.size() - 5), MARK + "/dash");
        EXPECT_EQ(shell.rfind(text.substr(0, text.size() - MARK.size() - 5), 0), 0u) << "not the path's head";
        EXPECT_EQ(chain[i].first, 100 + i);  // every ancestor kept, in order
    }
    // Only the one between the whole and the bare names keeps a head.
    EXPECT_GT(chain[chain.size() - 1 - whole].second.size(), MARK.size() + 5);
    EXPECT_EQ(chain[chain.size() - 2 - whole].second, MARK + "/dash");
}
