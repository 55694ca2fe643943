// The site survey: nl80211 scan and survey messages and information elements as the kernel
// and the air deliver them, crafted here byte by byte (tests/fuzz/corpus holds the same kind
// of messages for the fuzz targets), hostile ones included; the legacy driver's results; and
// the main routine's file. Inside the sandbox (system paths; its kernel has no nl80211).
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp_test_common.h"
#include "sandbox_guard.h"
#include "services.h"
#include "site_survey.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {
using bytes = std::vector<uint8_t>;

void put16(bytes &b, uint16_t v)
{
	b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 2);
}
void put32(bytes &b, uint32_t v)
{
	b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
}

bytes attr(uint16_t type, const bytes &payload)
{
	bytes b;
	put16(b, static_cast<uint16_t>(4 + payload.size()));
	put16(b, type);
	b.insert(b.end(), payload.begin(), payload.end());
	while (b.size() % 4)
		b.push_back(0);
	return b;
}
bytes u16(uint16_t v)
{
	bytes b;
	put16(b, v);
	return b;
}
bytes u32(uint32_t v)
{
	bytes b;
	put32(b, v);
	return b;
}
bytes u64(uint64_t v)
{
	bytes b(8);
	memcpy(b.data(), &v, 8);
	return b;
}
bytes cat(std::initializer_list<bytes> parts)
{
	bytes b;
	for (const bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}
bytes ie(uint8_t id, const bytes &data)
{
	bytes b = {id, static_cast<uint8_t>(data.size())};
	b.insert(b.end(), data.begin(), data.end());
	return b;
}
bytes text(const std::string &s)
{
	return bytes(s.begin(), s.end());
}

constexpr uint16_t FAMILY = 0x1c;

bytes genl(uint8_t cmd, const bytes &attrs, uint16_t type = FAMILY)
{
	bytes b;
	put32(b, static_cast<uint32_t>(16 + 4 + attrs.size()));
	put16(b, type);
	put16(b, 2); // NLM_F_MULTI
	put32(b, 1);
	put32(b, 0);
	b.insert(b.end(), {cmd, 1, 0, 0});
	b.insert(b.end(), attrs.begin(), attrs.end());
	return b;
}

const bytes MAC = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A scan reply with these elements (in attribute 6, or 11 for beacon elements).
bytes scan_msg(const bytes &ies, uint32_t freq = 2412, uint16_t ie_attr = 6)
{
	bytes bss = cat({attr(1, MAC), attr(2, u32(freq)), attr(4, u16(100)), attr(5, u16(0x431)),
			 attr(7, u32(static_cast<uint32_t>(-5500))), attr(ie_attr, ies)});
	return genl(34, cat({attr(3, u32(5)), attr(47 | 0x8000, bss)}));
}

bytes survey_msg(uint32_t freq, int8_t noise, bool times)
{
	bytes info = cat({attr(1, u32(freq)), attr(2, bytes{static_cast<uint8_t>(noise)})});
	if (times)
		info = cat({info, attr(4, u64(1000)), attr(5, u64(250))});
	return genl(51, cat({attr(3, u32(5)), attr(84 | 0x8000, info)}));
}

site_survey_record fresh_record()
{
	site_survey_record r;
	memset(&r, 0, sizeof(r));
	r.numsta = -1;
	return r;
}

// One scan message parsed; ok says whether it gave a network.
site_survey_record parse(const bytes &msg, bool *ok = nullptr, const survey_tables *t = nullptr)
{
	static const survey_tables none;
	site_survey_record r = fresh_record();
	const char *why;
	bool res = survey_parse_scan_msg(msg.data(), msg.size(), t ? *t : none, r, &why);
	if (ok)
		*ok = res;
	return r;
}

const bytes RATES = ie(1, {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24});
const bytes RSN_PSK_CCMP = ie(48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0,
				   0x00, 0x0f, 0xac, 2, 0, 0});
const bytes WPA_PSK_TKIP = ie(221, {0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00,
				    0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2});

bytes ht_cap(uint8_t info, std::initializer_list<uint8_t> mcs)
{
	bytes d(26, 0);
	d[0] = info;
	size_t i = 3;
	for (uint8_t m : mcs)
		d[i++] = m;
	return ie(45, d);
}

TEST(SurveyParse, NetworkFields)
{
	bytes ies = cat({ie(0, text("Cafe")), RATES, ie(3, {6}), ie(5, {0, 3, 0, 0}), RSN_PSK_CCMP});
	bool ok;
	site_survey_record r = parse(scan_msg(ies), &ok);
	ASSERT_TRUE(ok);
	EXPECT_STREQ(r.SSID, "Cafe");
	EXPECT_STREQ(r.BSSID, "00:11:22:33:44:55");
	EXPECT_EQ(r.frequency, 2412);
	EXPECT_EQ(r.channel, 6);
	EXPECT_EQ(r.RSSI, -55);
	EXPECT_EQ(r.beacon_period, 100);
	EXPECT_EQ(r.capability, 0x431);
	EXPECT_EQ(r.dtim_period, 3);
	EXPECT_EQ(r.rate_max, 8);
	EXPECT_STREQ(r.ENCINFO, "CCMP PSK2");
	EXPECT_EQ(r.numsta, -1);
	EXPECT_EQ(r.phy_noise, -95);

	site_survey_record hidden = parse(scan_msg(cat({ie(0, {}), RATES})));
	EXPECT_STREQ(hidden.SSID, "");

	site_survey_record mixed = parse(scan_msg(cat({WPA_PSK_TKIP, RSN_PSK_CCMP, WPA_PSK_TKIP})));
	EXPECT_STREQ(mixed.ENCINFO, "TKIP PSK CCMP PSK2");

	site_survey_record beacon = parse(scan_msg(cat({ie(0, text("Beacon"))}), 2412, 11));
	EXPECT_STREQ(beacon.SSID, "Beacon");

	site_survey_record mesh = parse(scan_msg(cat({ie(114, text("meshnet")), ie(0, text("other"))})));
	EXPECT_STREQ(mesh.SSID, "meshnet");
	EXPECT_EQ(mesh.extcap & SURVEY_MESH, SURVEY_MESH);
}

TEST(SurveyParse, HtVhtAndRates)
{
	site_survey_record ht = parse(scan_msg(cat({RATES, ht_cap(0x62, {0xff, 0xff})})));
	EXPECT_STREQ(ht.ENCINFO, "HT40SGI");
	EXPECT_EQ(ht.channel & SURVEY_CHAN_HT40, SURVEY_CHAN_HT40);
	EXPECT_EQ(ht.extcap & SURVEY_HT, SURVEY_HT);
	EXPECT_EQ(ht.rate_max, 300);

	site_survey_record ht20 = parse(scan_msg(cat({RATES, ht_cap(0x20, {0xff})})));
	EXPECT_STREQ(ht20.ENCINFO, "HT20SGI");
	EXPECT_EQ(ht20.rate_max, 150);
	// MCS 0..6 only: not a whole stream, the figure stays the rates' count
	site_survey_record gap = parse(scan_msg(cat({RATES, ht_cap(0x00, {0x7f})})));
	EXPECT_EQ(gap.rate_max, 8);

	bytes ht_op(22, 0);
	ht_op[1] = 0x01;
	bytes vht_cap = {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	bytes vht_op = {1, 42, 0, 0, 0};
	site_survey_record vht = parse(scan_msg(cat({ie(61, ht_op), ie(191, vht_cap), ie(192, vht_op)}), 5180));
	EXPECT_EQ(vht.channel & 0xff00, SURVEY_CHAN_HT | SURVEY_CHAN_VHT80);
	EXPECT_EQ(vht.extcap, SURVEY_HT | SURVEY_HT_SECONDARY | SURVEY_VHT);
	EXPECT_STREQ(vht.ENCINFO, "VHT80SGI");

	bytes vht160 = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	site_survey_record v160 = parse(scan_msg(cat({ie(191, vht160)}), 5180));
	EXPECT_STREQ(v160.ENCINFO, "VHT160 VHT80+80");
	EXPECT_EQ(v160.channel & 0xff00, SURVEY_CHAN_HT | SURVEY_CHAN_VHT160);

	bytes he(22, 0);
	he[0] = 35;
	EXPECT_EQ(parse(scan_msg(ie(255, he))).extcap, SURVEY_HE);
}

TEST(SurveyParse, SurveyTables)
{
	survey_tables t;
	bytes with = survey_msg(2412, -92, true), without = survey_msg(2437, -90, false);
	ASSERT_TRUE(survey_parse_survey_msg(with.data(), with.size(), t));
	ASSERT_TRUE(survey_parse_survey_msg(without.data(), without.size(), t));
	site_survey_record a = parse(scan_msg(RATES, 2412), nullptr, &t);
	EXPECT_EQ(a.phy_noise, -92);
	EXPECT_EQ(a.active, 1000u);
	EXPECT_EQ(a.busy, 250u);
	site_survey_record b = parse(scan_msg(RATES, 2437), nullptr, &t);
	EXPECT_EQ(b.phy_noise, -90);
	EXPECT_EQ(b.active, 0u);
	EXPECT_EQ(b.busy, 0u);
	site_survey_record high = parse(scan_msg(RATES, 7100), nullptr, &t);
	EXPECT_EQ(high.phy_noise, -95);
	bytes high_survey = survey_msg(7100, -80, true);
	EXPECT_FALSE(survey_parse_survey_msg(high_survey.data(), high_survey.size(), t));
}

TEST(SurveyParse, VendorElements)
{
	// Cisco device information: the radio name at element offset 12 (15 bytes), the station
	// count at 28; a field that does not lie wholly inside the element is not read.
	auto cisco = [](size_t len) {
		bytes d(len, 0);
		for (size_t i = 10; i < 25 && i < len; i++)
			d[i] = static_cast<uint8_t>('A' + (i - 10));
		if (len >= 28)
			d[26] = 0, d[27] = 7;
		return ie(133, d);
	};
	site_survey_record c24 = parse(scan_msg(cisco(24)));
	EXPECT_STREQ(c24.radioname, "");
	EXPECT_EQ(c24.numsta, -1);
	site_survey_record c25 = parse(scan_msg(cisco(25)));
	EXPECT_STREQ(c25.radioname, "ABCDEFGHIJKLMNO");
	EXPECT_EQ(c25.numsta, -1);
	site_survey_record c28 = parse(scan_msg(cisco(28)));
	EXPECT_EQ(c28.numsta, 7);

	bytes mtik = {0x00, 0x0c, 0x42, 0x00, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 5};
	bytes name = text("tower");
	mtik.insert(mtik.end(), name.begin(), name.end());
	site_survey_record m = parse(scan_msg(ie(221, mtik)));
	EXPECT_STREQ(m.radioname, "tower");
	EXPECT_EQ(m.extcap, SURVEY_NSTREME);
	// the announced name runs past the element: not read
	mtik[17] = 15;
	EXPECT_STREQ(parse(scan_msg(ie(221, mtik))).radioname, "");

	bytes ubnt = {0x00, 0x10, 0x18, 0x02, 9, 0, 0x80};
	site_survey_record u = parse(scan_msg(ie(221, ubnt)));
	EXPECT_EQ(u.numsta, 9);
	EXPECT_EQ(u.extcap, SURVEY_AIRMAX);

	EXPECT_STREQ(parse(scan_msg(ie(221, {0x50, 0x6f, 0x9a, 28, 0}))).ENCINFO, "OWE");
}

// Bytes from the air and from a confused kernel: nothing is read outside the message, no walk
// stands still, names stay inside their fields and NUL-ended.
TEST(SurveyParse, HostileInput)
{
	// An SSID element longer than an SSID, and one whose length runs past the elements.
	bytes long_ssid = ie(0, bytes(40, 'x'));
	site_survey_record a = parse(scan_msg(cat({long_ssid, ie(0, text("after"))})));
	EXPECT_STREQ(a.SSID, "after");
	bytes past = {0, 200, 'a', 'b'};
	site_survey_record b = parse(scan_msg(past));
	EXPECT_STREQ(b.SSID, "");
	// A 32-byte SSID fills the field with its NUL after it.
	site_survey_record c = parse(scan_msg(ie(0, bytes(32, 'y'))));
	EXPECT_EQ(strlen(c.SSID), 32u);

	// An attribute of length 0 (it would never move on) and one running past its nest.
	bytes zero_attr = genl(34, cat({attr(3, u32(5)), bytes{0, 0, 47, 0}, bytes(8, 0)}));
	bool ok = true;
	parse(zero_attr, &ok);
	EXPECT_FALSE(ok);
	bytes bss = cat({attr(1, MAC), bytes{200, 0, 6, 0}});
	bytes torn = genl(34, attr(47, bss));
	site_survey_record t = fresh_record();
	const char *why = "";
	EXPECT_FALSE(survey_parse_scan_msg(torn.data(), torn.size(), survey_tables(), t, &why));
	EXPECT_STREQ(why, "failed to parse nested attributes!");
	// a BSSID attribute shorter than a MAC
	EXPECT_FALSE(survey_parse_scan_msg(genl(34, attr(47, attr(1, {1, 2}))).data(), 28,
					   survey_tables(), t, &why));
	// a message whose header claims more than is there
	bytes liar = scan_msg(RATES);
	liar[0] = 0xff;
	parse(liar, &ok);
	EXPECT_FALSE(ok);

	// The enc field never overflows: every suite name of a long AKM list fits or is left out.
	bytes rsn = {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 18, 0};
	for (uint8_t type = 1; type <= 18; type++)
		rsn.insert(rsn.end(), {0x00, 0x0f, 0xac, type});
	site_survey_record e = parse(scan_msg(ie(48, rsn)));
	EXPECT_LT(strlen(e.ENCINFO), sizeof(e.ENCINFO));
	EXPECT_NE(strstr(e.ENCINFO, "PSK2"), nullptr);
	// a pairwise count that does not fit ends the element
	bytes lying_count = {1, 0, 0x00, 0x0f, 0xac, 4, 0xff, 0xff, 0x00, 0x0f, 0xac, 4};
	EXPECT_STREQ(parse(scan_msg(ie(48, lying_count))).ENCINFO, "CCMP");
	// short bodies give the default cipher
	EXPECT_STREQ(parse(scan_msg(ie(48, {1, 0}))).ENCINFO, "CCMP");

	// A stream with a zero-length message after a good one: one message handed out, the walk
	// ends.
	bytes stream = cat({scan_msg(RATES), bytes(16, 0), scan_msg(RATES)});
	int seen = 0;
	bool done = false;
	size_t n = survey_walk_messages(
		stream.data(), stream.size(), FAMILY,
		[](void *arg, const uint8_t *, size_t) { ++*static_cast<int *>(arg); }, &seen, &done);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(seen, 1);
	EXPECT_TRUE(done);
}

bytes legacy_entry(const std::string &ssid, uint8_t ssid_len, const bytes &ies, uint16_t freq,
		   int16_t declared = -1)
{
	bytes e(64, 0);
	put16(e, 0);
	e.resize(64);
	uint16_t len = static_cast<uint16_t>(64 + ssid.size() + ies.size());
	if (declared >= 0)
		len = static_cast<uint16_t>(declared);
	memcpy(&e[0], &len, 2);
	memcpy(&e[2], &freq, 2);
	e[6] = 256 - 95;
	e[7] = 40;
	e[10] = 0x11;
	for (int i = 0; i < 6; i++)
		e[13 + i] = static_cast<uint8_t>(0xa0 + i);
	e[19] = 54;
	e[35] = ssid_len;
	e[36] = static_cast<uint8_t>(ies.size());
	e.insert(e.end(), ssid.begin(), ssid.end());
	e.insert(e.end(), ies.begin(), ies.end());
	return e;
}

TEST(SurveyParse, LegacyResults)
{
	bytes buf = cat({legacy_entry("Old", 3, cat({ie(48, {1, 0}), ie(221, {0x00, 0x50, 0xf2, 0x02})}), 2437),
			 legacy_entry("Second", 6, {}, 2462)});
	std::vector<site_survey_record> r(4, fresh_record());
	ASSERT_EQ(survey_parse_legacy(buf.data(), buf.size(), r.data(), 4), 2);
	EXPECT_STREQ(r[0].SSID, "Old");
	EXPECT_STREQ(r[0].BSSID, "a0:a1:a2:a3:a4:a5");
	EXPECT_EQ(r[0].frequency, 2437);
	EXPECT_EQ(r[0].phy_noise, -95);
	EXPECT_EQ(r[0].RSSI, -55);
	EXPECT_EQ(r[0].rate_max, 54);
	EXPECT_STREQ(r[0].ENCINFO, "WPA2 WME");
	EXPECT_STREQ(r[1].SSID, "Second");

	// A zero length (the walk would stand still), an SSID length past the entry, an entry
	// longer than the buffer.
	bytes zero = cat({legacy_entry("A", 1, {}, 2412, 0), legacy_entry("B", 1, {}, 2412)});
	EXPECT_EQ(survey_parse_legacy(zero.data(), zero.size(), r.data(), 4), 0);
	bytes ssid_past = legacy_entry("Cut", 200, {}, 2412);
	ASSERT_EQ(survey_parse_legacy(ssid_past.data(), ssid_past.size(), r.data(), 4), 1);
	EXPECT_STREQ(r[0].SSID, "Cut");
	bytes long_entry = legacy_entry("L", 1, {}, 2412, 500);
	EXPECT_EQ(survey_parse_legacy(long_entry.data(), long_entry.size(), r.data(), 4), 0);
	// at most max records
	bytes many;
	for (int i = 0; i < 10; i++)
		many = cat({many, legacy_entry("n", 1, {}, 2412)});
	EXPECT_EQ(survey_parse_legacy(many.data(), many.size(), r.data(), 4), 4);
}

class SurveyMainTest : public DnsDhcpTest {};

TEST_F(SurveyMainTest, ResultFileWithoutNl80211)
{
	unlink(SITE_SURVEY_FILE);
	set({{"wifi_display", "wlan0"}});
	char a0[] = "site_survey";
	char *argv[] = {a0, nullptr};
	EXPECT_EQ(site_survey_main(1, argv), 0);
	std::string file = read_file(SITE_SURVEY_FILE);
	EXPECT_EQ(file.size(), 63488u);
	EXPECT_EQ(file.find_first_not_of(std::string(1, '\0')), 224u) << "station count -1 only";
	EXPECT_EQ(recorded(), std::vector<std::string>{"iw dev wlan0 scan"});

	char bad[] = "-evil";
	char *argv2[] = {a0, bad, nullptr};
	EXPECT_EQ(site_survey_main(2, argv2), -1);
}

TEST_F(SurveyMainTest, LegacyDriverFails)
{
	board("name plain board\nbrand 0\nradios 1\nwlan0_chip legacy\n");
	unlink(SITE_SURVEY_FILE);
	set({{"wifi_display", "wlan0"}});
	char a0[] = "site_survey";
	char *argv[] = {a0, nullptr};
	testing::internal::CaptureStderr();
	EXPECT_EQ(site_survey_main(1, argv), -1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("unable to get scan results"), std::string::npos) << err;
	EXPECT_FALSE(file_exists(SITE_SURVEY_FILE));
	EXPECT_EQ(recorded(), std::vector<std::string>{"iwlist wlan0 scan"});
}

} // namespace
