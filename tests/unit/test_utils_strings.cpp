// List walkers, structured fields and the bounded string helpers.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "shutils.h"
#include "test_utils_common.h"

namespace {

std::vector<std::string> walk(const char *list, const char *sep, size_t size)
{
	std::vector<std::string> words;
	std::vector<char> word(size);
	for (const char *next = foreach_first(list, word.data(), sep, size); next;
	     next = foreach_last(next, word.data(), sep, size))
		words.emplace_back(word.data());
	return words;
}

struct WalkCase {
	const char *list;
	const char *sep;
	size_t size;
	std::vector<std::string> words;
};

TEST(Foreach, WalksWordsSkippingEmptyAndOversizedOnes)
{
	const WalkCase cases[] = {
		{"", " ", 8, {}},
		{"   ", " ", 8, {}},
		{"eth0", " ", 8, {"eth0"}},
		{"  eth0   eth1 ", " ", 8, {"eth0", "eth1"}},
		{"vlan1,vlan2;;br0", ",;", 8, {"vlan1", "vlan2", "br0"}},
		{"a seven77 eight888 b", " ", 8, {"a", "seven77", "b"}},   // 8 chars need 9 bytes
		{"toolongword", " ", 8, {}},
		{"one toolongword", " ", 8, {"one"}},
		{"a>b c", " ", 8, {"a>b", "c"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(walk(c.list, c.sep, c.size), c.words) << "'" << c.list << "'";
	EXPECT_TRUE(walk(nullptr, " ", 8).empty());
}

TEST(Foreach, MacroWalksBlankSeparatedList)
{
	char word[16];
	std::string seen;
	foreach_word(word, "wlan0 wlan0.1  wlan1", next) seen += std::string("[") + word + "]";
	EXPECT_EQ(seen, "[wlan0][wlan0.1][wlan1]");
}

struct FieldCase {
	const char *text;
	int idx;
	const char *sep;
	size_t size;
	const char *field; // null: no field
};

TEST(Getentrybyidx, CopiesFieldOrReturnsNull)
{
	const FieldCase cases[] = {
		{"br1>1>100", 0, ">", 16, "br1"},
		{"br1>1>100", 2, ">", 16, "100"},
		{"br1>1>100", 3, ">", 16, nullptr},
		{"a>>c", 1, ">", 16, ""},
		{"a>>c", 2, ">", 16, "c"},
		{"a>", 1, ">", 16, ""},
		{"", 0, ">", 16, ""},
		{"", 1, ">", 16, nullptr},
		{"a:b>c", 1, ">:", 16, "b"},
		{"a:b>c", 2, ">:", 16, "c"},
		{"a:b>c", 1, ">", 16, "c"},
		{"abcdefgh>x", 0, ">", 8, nullptr}, // 8 chars do not fit in 8 bytes
		{"abcdefg>x", 0, ">", 8, "abcdefg"},
		{"a>b", -1, ">", 8, nullptr},
	};
	for (const auto &c : cases) {
		std::vector<char> target(c.size, 'X');
		char *r = getentrybyidx_d(target.data(), c.size, c.text, c.idx, c.sep);
		if (c.field) {
			EXPECT_EQ(r, target.data()) << c.text << " #" << c.idx;
			EXPECT_STREQ(target.data(), c.field) << c.text << " #" << c.idx;
		} else {
			EXPECT_EQ(r, nullptr) << c.text << " #" << c.idx;
			EXPECT_STREQ(target.data(), "") << c.text << " #" << c.idx;
		}
	}
	char t[8];
	EXPECT_STREQ(getentrybyidx(t, "x>y:z", 2), "z"); // default separators ">:"
	EXPECT_STREQ(getentrybyidx_d(t, "x,y", 1, ","), "y");
}

TEST(Strspcattach, AppendsWithOneBlankOrRefuses)
{
	char buf[8] = "";
	EXPECT_EQ(strspcattach(buf, "eth0"), 0);
	EXPECT_STREQ(buf, "eth0");
	EXPECT_EQ(strspcattach(buf, "br"), 0);
	EXPECT_STREQ(buf, "eth0 br"); // 7 chars + NUL: full
	EXPECT_EQ(strspcattach(buf, "x"), -1);
	EXPECT_STREQ(buf, "eth0 br");
	EXPECT_EQ(strspcattach(buf, ""), 0);
	EXPECT_STREQ(buf, "eth0 br");
}

TEST(Bounded, SnprintfAndStrncatNeverOverflow)
{
	char buf[8];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(tx_snprintf(buf, sizeof(buf), "%s-%d", "abcdef", 42), 9);
	EXPECT_STREQ(buf, "abcdef-");

	char line[8] = "abc";
	EXPECT_EQ(tx_strncat(line, "defghij", sizeof(line)), line);
	EXPECT_STREQ(line, "abcdefg");
	tx_strncat(line, "x", sizeof(line));
	EXPECT_STREQ(line, "abcdefg");
	char unended[4] = {'a', 'b', 'c', 'd'};
	tx_strncat(unended, "e", sizeof(unended));
	EXPECT_STREQ(unended, "abc");
}

TEST(Bounded, MallocZeroesAndAbortsWhenExhausted)
{
	auto *p = static_cast<unsigned char *>(tx_malloc(4096));
	for (int i = 0; i < 4096; ++i)
		ASSERT_EQ(p[i], 0) << i;
	free(p);
	EXPECT_DEATH(
		{
			no_core_dump();
			// more than any address space holds, on 32-bit targets too
			tx_malloc(SIZE_MAX - 4095);
		},
		"tx_malloc: out of memory");
}

} // namespace
