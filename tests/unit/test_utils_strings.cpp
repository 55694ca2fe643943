// List walkers, structured fields and the bounded string helpers.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "netutils.h"
#include "shutils.h"
#include "test_utils_common.h"

namespace {

// Drives the walker by hand, as foreach_word does for its users: each call fills the word buffer
// and returns where to go on, or null at the end. The buffer has exactly size bytes, so cases can
// sit right on the limit.
std::vector<std::string> walk(const char *list, const char *sep, size_t size)
{
	std::vector<std::string> words;
	std::vector<char> word(size);
	for (const char *next = foreach_first(list, word.data(), sep, size); next;
	     next = foreach_last(next, word.data(), sep, size))
		words.emplace_back(word.data());
	return words;
}

// sep is a set of characters, each of which separates words by itself. size is the whole word
// buffer, the final NUL included.
struct WalkCase {
	const char *list;
	const char *sep;
	size_t size;
	std::vector<std::string> words;
};

TEST(Foreach, WalksWordsSkippingEmptyAndOversizedOnes)
{
	// At size 8, seven77 fits with its NUL while eight888 does not. The oversized word is left out
	// whole, not cut, and the walk goes on to b.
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
	// A null list walks like an empty one.
	EXPECT_TRUE(walk(nullptr, " ", 8).empty());
}

TEST(Foreach, MacroWalksBlankSeparatedList)
{
	char word[16];
	std::string seen;
	// The two blanks before wlan1 give no empty word, which would show as "[]".
	foreach_word(word, "wlan0 wlan0.1  wlan1", next) seen += std::string("[") + word + "]";
	EXPECT_EQ(seen, "[wlan0][wlan0.1][wlan1]");
}

// idx counts from 0 and sep is again a set of characters, so "a:b>c" has three fields with ">:"
// but two with ">" alone.
struct FieldCase {
	const char *text;
	int idx;
	const char *sep;
	size_t size;
	const char *field; // null: no field
};

// Unlike the word walkers, fields keep their place when empty: in "a>>c" field 1 is the empty text
// and field 2 is c. Empty text has one empty field 0 and no field 1.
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
		// Filled with X, so a target the function never touched would not pass as an empty string.
		std::vector<char> target(c.size, 'X');
		char *r = getentrybyidx_d(target.data(), c.size, c.text, c.idx, c.sep);
		if (c.field) {
			EXPECT_EQ(r, target.data()) << c.text << " #" << c.idx;
			EXPECT_STREQ(target.data(), c.field) << c.text << " #" << c.idx;
		} else {
			EXPECT_EQ(r, nullptr) << c.text << " #" << c.idx;
			// A refusal also empties the target, so a caller that ignores the null reads no stale
			// text. This holds for a field that is too long as well, which is never handed over
			// cut.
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
	// The first word goes in without a blank before it.
	EXPECT_EQ(strspcattach(buf, "eth0"), 0);
	EXPECT_STREQ(buf, "eth0");
	EXPECT_EQ(strspcattach(buf, "br"), 0);
	EXPECT_STREQ(buf, "eth0 br"); // 7 chars + NUL: full
	// Adding x would take 7 characters, a blank, the x and the NUL, 10 bytes in all. The call
	// refuses and leaves the list as it was instead of adding part of a word.
	EXPECT_EQ(strspcattach(buf, "x"), -1);
	EXPECT_STREQ(buf, "eth0 br");
	// An empty word counts as success even in a full buffer, because neither a blank nor anything
	// else is added.
	EXPECT_EQ(strspcattach(buf, ""), 0);
	EXPECT_STREQ(buf, "eth0 br");
}

TEST(Bounded, SnprintfAndStrncatNeverOverflow)
{
	char buf[8];
	memset(buf, 'X', sizeof(buf));
	// The result is the length the whole text would have, as with snprintf: "abcdef-42" has 9
	// characters, of which 7 and the NUL fit. A result of at least the buffer size therefore means
	// the text was cut.
	EXPECT_EQ(tx_snprintf(buf, sizeof(buf), "%s-%d", "abcdef", 42), 9);
	EXPECT_STREQ(buf, "abcdef-");

	char line[8] = "abc";
	// The last argument is the size of the whole buffer, not the number of characters to append as
	// in strncat. After abc there is room for four more and the NUL.
	EXPECT_EQ(tx_strncat(line, "defghij", sizeof(line)), line);
	EXPECT_STREQ(line, "abcdefg");
	tx_strncat(line, "x", sizeof(line));
	EXPECT_STREQ(line, "abcdefg");
	// No NUL anywhere in the array, so strncat would run past its end looking for one. Here the
	// search stops at the size, and the last byte is given up for the terminator: d is lost and e
	// is not added.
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
	// EXPECT_DEATH runs the block in a child process, so the abort does not end this one, and
	// matches the message against what the child wrote to stderr.
	EXPECT_DEATH(
		{
			no_core_dump();
			// more than any address space holds, on 32-bit targets too
			tx_malloc(SIZE_MAX - 4095);
		},
		"tx_malloc: out of memory");
}

} // namespace

// ---------------------------------------------------------------- scan_text
//
// Each reading of text the firmware once did with sscanf, beside the scan_text steps that
// replaced it; both reduced to the same printable result (what the caller went on with), over a
// table of well-formed, odd and hostile inputs. Numbers here stay inside int, where sscanf's
// result is defined; the ones outside are below.

namespace {

using reading = std::string (*)(const char *);

// Reduces a reading to one string, such as "ok|1|2" or "refused". What was read before a refusal
// is left out, so the old and new ways need not agree on partial values. The values are built
// before the call even when ok is false, which is why callers pass "" in place of an unset text.
std::string fields(bool ok, std::initializer_list<std::string> values)
{
	if (!ok)
		return "refused";
	std::string out = "ok";
	for (const std::string &v : values)
		out += "|" + v;
	return out;
}
std::string num(long v) { return std::to_string(v); }

// Both functions get the same text and must return the same string; the lambdas capture nothing
// and so convert to plain pointers.
struct scan_form {
	const char *name;
	reading old_way, new_way;
};

const scan_form SCAN_FORMS[] = {
	{"pci device line", // "%x %x" == 2
	 [](const char *t) {
		 unsigned a, b;
		 bool ok = sscanf(t, "%x %x", &a, &b) == 2;
		 return fields(ok, {num(a), num(b)});
	 },
	 [](const char *t) {
		 unsigned a, b;
		 scan_text s{t};
		 // The chain stops at the first step that fails, just as sscanf stops at the first
		 // conversion that does not match.
		 bool ok = s.hex(a) && s.hex(b);
		 return fields(ok, {num(a), num(b)});
	 }},
	{"pci device id", // "%31s" == 1
	 [](const char *t) {
		 char id[32];
		 bool ok = sscanf(t, "%31s", id) == 1;
		 return fields(ok, {ok ? id : ""});
	 },
	 [](const char *t) {
		 char id[32];
		 scan_text s{t};
		 // word takes the size of the buffer with its NUL, so sizeof(id), 32, corresponds to %31s.
		 bool ok = s.word(id, sizeof(id));
		 return fields(ok, {ok ? id : ""});
	 }},
	{"qos service class", // "%31s %31s %31s %d " >= 4
	 [](const char *t) {
		 char a[32], b[32], c[32];
		 int l;
		 // The blank at the end of the format matches any white space or none and stores nothing,
		 // so it cannot change the count and has no step in the scanner.
		 bool ok = sscanf(t, "%31s %31s %31s %d ", a, b, c, &l) >= 4;
		 // The choice is made outside fields here, because building the list after a failed
		 // reading would make strings from arrays that were never filled.
		 return ok ? fields(ok, {a, b, c, num(l)}) : "refused";
	 },
	 [](const char *t) {
		 char a[32], b[32], c[32];
		 int l;
		 scan_text s{t};
		 bool ok = s.word(a, sizeof(a)) && s.word(b, sizeof(b)) && s.word(c, sizeof(c)) &&
			   s.dec(l);
		 return ok ? fields(ok, {a, b, c, num(l)}) : "refused";
	 }},
	{"qos MAC entry", // "%31s %d %d %31s %d %d |" >= 6
	 [](const char *t) {
		 char id[32], name[32];
		 int r1, r2, v3, v4;
		 // The " |" comes after the last conversion and cannot lower the count of 6, so an entry
		 // without the bar is accepted by both ways.
		 bool ok = sscanf(t, "%31s %d %d %31s %d %d |", id, &r1, &r2, name, &v3, &v4) >= 6;
		 return ok ? fields(ok, {id, num(r1), num(r2), name, num(v3), num(v4)}) : "refused";
	 },
	 [](const char *t) {
		 char id[32], name[32];
		 int r1, r2, v3, v4;
		 scan_text s{t};
		 bool ok = s.word(id, sizeof(id)) && s.dec(r1) && s.dec(r2) &&
			   s.word(name, sizeof(name)) && s.dec(v3) && s.dec(v4);
		 return ok ? fields(ok, {id, num(r1), num(r2), name, num(v3), num(v4)}) : "refused";
	 }},
	{"qos address entry", // "%31s %d %d %d %d |" >= 5
	 [](const char *t) {
		 char id[32];
		 int r1, r2, v3, v4;
		 bool ok = sscanf(t, "%31s %d %d %d %d |", id, &r1, &r2, &v3, &v4) >= 5;
		 return ok ? fields(ok, {id, num(r1), num(r2), num(v3), num(v4)}) : "refused";
	 },
	 [](const char *t) {
		 char id[32];
		 int r1, r2, v3, v4;
		 scan_text s{t};
		 bool ok = s.word(id, sizeof(id)) && s.dec(r1) && s.dec(r2) && s.dec(v3) && s.dec(v4);
		 return ok ? fields(ok, {id, num(r1), num(r2), num(v3), num(v4)}) : "refused";
	 }},
	{"qos interface entry", // "%31s %d %d %d %d %31s |": >= 5, the sixth when 6
	 [](const char *t) {
		 char id[32], svc[32] = "";
		 int r1, r2, v3, v4;
		 int n = sscanf(t, "%31s %d %d %d %d %31s |", id, &r1, &r2, &v3, &v4, svc);
		 bool ok = n >= 5;
		 // The sixth word is optional and "-" stands for its absence. %31s takes any text, so for
		 // "eth0 1 2 3 4 |" the bar itself becomes that word, in the old reading and the new.
		 return ok ? fields(ok, {id, num(r1), num(r2), num(v3), num(v4), n == 6 ? svc : "-"})
			   : "refused";
	 },
	 [](const char *t) {
		 char id[32], svc[32] = "";
		 int r1, r2, v3, v4;
		 scan_text s{t};
		 bool ok = s.word(id, sizeof(id)) && s.dec(r1) && s.dec(r2) && s.dec(v3) && s.dec(v4);
		 bool six = ok && s.word(svc, sizeof(svc));
		 return ok ? fields(ok, {id, num(r1), num(r2), num(v3), num(v4), six ? svc : "-"})
			   : "refused";
	 }},
	{"qos packet type", // "%4s " >= 1
	 [](const char *t) {
		 char type[8];
		 bool ok = sscanf(t, "%4s ", type) >= 1;
		 return fields(ok, {ok ? type : ""});
	 },
	 [](const char *t) {
		 char type[8];
		 scan_text s{t};
		 // 5 and not sizeof(type), which is 8: %4s stores at most four characters and the NUL, so
		 // "SYNACK |" has to give SYNA.
		 bool ok = s.word(type, 5);
		 return fields(ok, {ok ? type : ""});
	 }},
	{"remote address range", // "%15s %15s" == 2
	 [](const char *t) {
		 char a[16], b[16];
		 // A word longer than 15 characters is cut, not refused: 255.255.255.2555 loses its last
		 // digit and the reading still succeeds.
		 bool ok = sscanf(t, "%15s %15s", a, b) == 2;
		 return ok ? fields(ok, {a, b}) : "refused";
	 },
	 [](const char *t) {
		 char a[16], b[16];
		 scan_text s{t};
		 bool ok = s.word(a, sizeof(a)) && s.word(b, sizeof(b));
		 return ok ? fields(ok, {a, b}) : "refused";
	 }},
	{"LAN prefix", // "%d.%d.%d." == 3
	 [](const char *t) {
		 int a, b, c;
		 bool ok = sscanf(t, "%d.%d.%d.", &a, &b, &c) == 3;
		 return ok ? fields(ok, {num(a), num(b), num(c)}) : "refused";
	 },
	 [](const char *t) {
		 int a, b, c;
		 scan_text s{t};
		 // Numbers skip blanks before them but a literal does not, so " 10. 0. 0" is read while
		 // "10 .0.0" is refused. The last dot of the format comes after the third number and was
		 // never enforced, so it has no step here.
		 bool ok = s.dec(a) && s.lit('.') && s.dec(b) && s.lit('.') && s.dec(c);
		 return ok ? fields(ok, {num(a), num(b), num(c)}) : "refused";
	 }},
	{"dnsmasq list line", // "%31s %479s" == 2
	 [](const char *t) {
		 char k[32], v[480];
		 bool ok = sscanf(t, "%31s %479s", k, v) == 2;
		 return ok ? fields(ok, {k, v}) : "refused";
	 },
	 [](const char *t) {
		 char k[32], v[480];
		 scan_text s{t};
		 // A word that is too long leaves its rest for the next one. The 34-character input at the
		 // end of the table gives its first 31 characters to k and the remaining f01 to v; the
		 // real second word is not reached.
		 bool ok = s.word(k, sizeof(k)) && s.word(v, sizeof(v));
		 return ok ? fields(ok, {k, v}) : "refused";
	 }},
	{"antennas", // "%d %d" == 2
	 [](const char *t) {
		 int a, b;
		 bool ok = sscanf(t, "%d %d", &a, &b) == 2;
		 return ok ? fields(ok, {num(a), num(b)}) : "refused";
	 },
	 [](const char *t) {
		 int a, b;
		 scan_text s{t};
		 bool ok = s.dec(a) && s.dec(b);
		 return ok ? fields(ok, {num(a), num(b)}) : "refused";
	 }},
	{"signal and noise", // "%d %d %c" == 2
	 [](const char *t) {
		 int a, b;
		 char c;
		 // %c is there to detect trailing text: the blank before it skips white space, and
		 // anything after that makes the count 3. So "15 15" with a newline passes and "1 2 x" is
		 // refused.
		 bool ok = sscanf(t, "%d %d %c", &a, &b, &c) == 2;
		 return ok ? fields(ok, {num(a), num(b)}) : "refused";
	 },
	 [](const char *t) {
		 int a, b;
		 scan_text s{t};
		 bool ok = s.dec(a) && s.dec(b) && s.at_end();
		 return ok ? fields(ok, {num(a), num(b)}) : "refused";
	 }},
	{"mountinfo point", // "%*s %*s %*s %*s %255s" == 1
	 [](const char *t) {
		 char p[256];
		 // Conversions with * are not counted, so success is 1 although five words were read. "1 2
		 // 3 4" lacks the fifth and is refused.
		 bool ok = sscanf(t, "%*s %*s %*s %*s %255s", p) == 1;
		 return fields(ok, {ok ? p : ""});
	 },
	 [](const char *t) {
		 char p[256];
		 scan_text s{t};
		 bool ok = s.skip_word() && s.skip_word() && s.skip_word() && s.skip_word() &&
			   s.word(p, sizeof(p));
		 return fields(ok, {ok ? p : ""});
	 }},
	{"mtd line", // "mtd%d:" == 1
	 [](const char *t) {
		 int n;
		 bool ok = sscanf(t, "mtd%d:", &n) == 1;
		 return ok ? fields(ok, {num(n)}) : "refused";
	 },
	 [](const char *t) {
		 int n;
		 scan_text s{t};
		 // The first literal skips no blanks, so " mtd3:" is refused, while "mtd 3:" passes
		 // because the number skips its own. The colon comes after the last conversion and does
		 // not matter.
		 bool ok = s.lit('m') && s.lit('t') && s.lit('d') && s.dec(n);
		 return ok ? fields(ok, {num(n)}) : "refused";
	 }},
	{"stat after the name", // " %*c %d" == 1
	 [](const char *t) {
		 int n;
		 bool ok = sscanf(t, " %*c %d", &n) == 1;
		 return ok ? fields(ok, {num(n)}) : "refused";
	 },
	 [](const char *t) {
		 int n;
		 char c;
		 scan_text s{t};
		 // %c and chr take the very next character, blank or not, so the white space the format
		 // starts with has to be skipped explicitly.
		 s.blanks();
		 bool ok = s.chr(c) && s.dec(n);
		 return ok ? fields(ok, {num(n)}) : "refused";
	 }},
};

// Each input goes through all the forms, not just the one it resembles. A number added here must
// stay inside int wherever a form reads it with %d, or the old side has no defined result to
// compare with.
const char *const SCAN_INPUTS[] = {
	"", " ", "\t\n", "|", "-", "+", "--1", "+-1", "x", "0x", "0xg", "1", "-1", "+7", " 42 ",
	"1 2", " 1\t2\n", "-5 +7", "1  2 3", "1 2 x", "1 2 3", "3 3", "0 0", "15 15\n", "2 -", "1-2",
	"12abc 3", "0x1f 0X2a", "0008\t14e44320\t11\n", "ff FF", "fg 1", "7fffffff 80000000",
	"ffffffff 0", "- 1", "007 010",
	"1.2.3.4", "192.168.1.1", "10.0.0.", " 10. 0. 0", "10 .0.0", "10.0", "-1.-2.-3.", "a.b.c.",
	"mtd3: 00040000 00010000 \"nvram\"", "mtd 3:", "mtd-1:", "mtdx:", "MTD3:", " mtd3:", "mtd",
	"S 1", " S 1 2", " R  1234 56", "S", " S x", "  (  7", "\n\n", " D -3",
	"36 35 98:0 /root /jffs rw - jffs2", "36 35 98:0 / /", "1 2 3 4", "1 2 3 4 ",
	"a b c d eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
	"FTP tcp 21:21 10", "FTP tcp 21 10 |", "ICMP |", "ACK |", "SYNACK |", "AAAAA", "a b", "a b c",
	"web tcp 80 x", "web tcp 80 -3 |", "thisnameiswaytoolongforthirtyonecharacterbuffers tcp 1 1",
	"aa:bb:cc:dd:ee:ff 100 200 name 1 2 |", "aa:bb:cc:dd:ee:ff 100 200 name 1 |",
	"aa:bb:cc:dd:ee:ff 100 200 1 2 |", "192.168.1.0/24 1 2 3 4 |", "192.168.1.0/24 1 2 3 |",
	"eth0 1 2 3 4 |", "eth0 1 2 3 4 ftp |", "eth0 1 2 3 4 none", "eth0 1 2 3 4", "eth0 1 2 3",
	"1.2.3.4 5", "1.2.3.4 1.2.3.9", "255.255.255.255 255.255.255.2555", "0.0.0.0 0",
	"address /x/1.2.3.4", "# comment line", "server", "server  8.8.8.8  extra",
	"0123456789abcdef0123456789abcdef01 v",
};

TEST(ScanText, ReadsAsTheOldScanfCallsDid)
{
	for (const scan_form &f : SCAN_FORMS)
		for (const char *in : SCAN_INPUTS)
			EXPECT_EQ(f.new_way(in), f.old_way(in)) << f.name << " of \"" << in << "\"";
}

TEST(ScanText, RefusesNumbersOutsideTheirType)
{
	// sscanf's result is undefined here (glibc gives a wrapped value on one CPU and a clamped one
	// on another); the scanner refuses the number and leaves the value alone.
	struct dec_case {
		const char *text;
		bool ok;
		int value;
	};
	const dec_case decs[] = {
		{"2147483647", true, 2147483647},   {"-2147483648", true, -2147483647 - 1},
		{"2147483648", false, 9},           {"-2147483649", false, 9},
		{"4294967301", false, 9},           {"99999999999999999999999", false, 9},
		{"+0000000000002147483647", true, 2147483647},
	};
	for (const dec_case &c : decs) {
		// 9 serves as a marker: a refused number must leave it in place. 4294967301 is 2^32 + 5,
		// so a reading that wrapped would show 5 instead.
		int v = 9;
		scan_text s{c.text};
		EXPECT_EQ(s.dec(v), c.ok) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		// After a refusal the position is back at the start of the text, blanks and sign included,
		// so the caller can try another reading from there.
		if (!c.ok)
			EXPECT_EQ(s.p, c.text) << c.text; // nothing read
	}
	unsigned h = 9;
	// Nine hex digits, 2^32, which is one more than a 32-bit unsigned can hold.
	scan_text big{"100000000"};
	EXPECT_FALSE(big.hex(h));
	EXPECT_EQ(h, 9u);
	scan_text neg{"-1"};
	EXPECT_TRUE(neg.hex(h)); // as %x: the negation in unsigned arithmetic
	EXPECT_EQ(h, 0xffffffffu);
}

TEST(ScanText, MacBytesAsTheOldHexReading)
{
	// The radio's and the BSSID's base MAC are always whole "XX:XX:XX:XX:XX:XX" texts.
	for (const char *mac : {"00:11:22:33:44:55", "aa:BB:cc:DD:ee:FF", "ff:ff:ff:ff:ff:ff",
				"02:00:00:00:00:01"}) {
		unsigned v[6];
		// %2x takes at most two digits, so each of the six values fits a byte and can be compared
		// with ether_atoe's output one by one.
		ASSERT_EQ(sscanf(mac, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4],
				 &v[5]),
			  6);
		unsigned char b[6];
		ASSERT_EQ(ether_atoe(mac, b), 1) << mac;
		for (int i = 0; i < 6; ++i)
			EXPECT_EQ(b[i], v[i]) << mac;
	}
}

TEST(ScanText, MountEntriesWordByWord)
{
	TempDir dir;
	// 609 characters, longer than a fixed buffer of 512 bytes could take.
	const std::string long_dir = "/tmp/mnt/" + std::string(600, 'd');
	// Besides plain entries the text has an empty line and a line of one word, which are to be
	// skipped, leading blanks with a tab as separator, and a last line without a newline, which
	// still counts. The \040 is how mount tables write a blank, and next_mount hands it on
	// undecoded.
	const std::string text = "/dev/sda1 /tmp/mnt/disk ext4 rw 0 0\n"
				 "\n"
				 "lonely\n"
				 "  tmpfs\t/tmp/ftp/users/a\\040b tmpfs rw 0 0\n"
				 "/dev/sdb1 " + long_dir + " vfat rw 0 0\n"
				 "last /no/newline";
	const std::string path = dir.file("mounts");
	FILE *w = fopen(path.c_str(), "we");
	ASSERT_TRUE(w);
	fputs(text.c_str(), w);
	fclose(w);
	FILE *f = fopen(path.c_str(), "re");
	ASSERT_TRUE(f);
	std::vector<std::string> got;
	std::string dev, mnt;
	// dev and mnt are reused from round to round, so each entry is copied into got before the next
	// call overwrites them.
	while (next_mount(f, dev, mnt))
		got.push_back(dev + " " + mnt);
	fclose(f);
	// Every line with two words, each whole however long (the old fixed buffers cut the long
	// mount point at 511 bytes and read its rest as the next entry).
	EXPECT_EQ(got, (std::vector<std::string>{"/dev/sda1 /tmp/mnt/disk",
						  "tmpfs /tmp/ftp/users/a\\040b",
						  "/dev/sdb1 " + long_dir, "last /no/newline"}));
}

TEST(ScanText, NumberAFileStartsWith)
{
	TempDir dir;
	const std::string path = dir.file("value");
	struct value_case {
		const char *text;
		int err, value;
	};
	// Leading white space, newlines included, is skipped and text after the number is ignored.
	// Without a number, or with one outside int, the value is 0 and err is 1; since 0 can also be
	// a real reading, a caller has to look at err.
	const value_case cases[] = {
		{"3\n", 0, 3},       {"  -12 x", 0, -12}, {"+7", 0, 7},      {"\n\n5", 0, 5},
		{"x1", 1, 0},        {"", 1, 0},          {"-", 1, 0},       {"2147483647", 0, 2147483647},
		{"4294967301", 1, 0}, {"2147483648", 1, 0},
	};
	for (const value_case &c : cases) {
		FILE *w = fopen(path.c_str(), "we");
		ASSERT_TRUE(w);
		fputs(c.text, w);
		fclose(w);
		// Starts as neither 0 nor 1, so the function has to set it on success as well as on
		// failure.
		int err = -1;
		EXPECT_EQ(getValueFromPath(path.c_str(), &err), c.value) << c.text;
		EXPECT_EQ(err, c.err) << c.text;
	}
}

} // namespace
